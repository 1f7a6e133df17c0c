#pragma once
// Starts a private Xvfb for one test (a free display number, chosen by Xvfb itself) and points
// DISPLAY at it; stops it on destruction.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace qb::test {

class Xvfb {
public:
  explicit Xvfb(const std::string &geometry = "1920x1080x24") {
    int fds[2];
    if (pipe(fds) != 0)
      throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(),
             "-nolisten", "tcp", "-noreset", "+extension", "XTEST", "+extension", "DAMAGE",
             (char *)nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
      number.push_back(c);
    close(fds[0]);
    if (number.empty())
      throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb &) = delete;
  Xvfb &operator=(const Xvfb &) = delete;
  const std::string &display() const { return display_; }

private:
  pid_t pid_ = -1;
  std::string display_;
};

} // namespace qb::test
