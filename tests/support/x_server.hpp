#pragma once
// Runs one X server for a test. It is started with -displayfd, so it picks a free display itself
// and writes its number to a pipe; stopped on destruction.
#include "support/exec_args.hpp"

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qb::test {

class XServerProcess {
public:
  // `argv` is the program and its options; "-displayfd" and the descriptor are put after the
  // program. `quiet` sends the server's standard output and error to /dev/null.
  XServerProcess(std::vector<std::string> argv, bool quiet) {
    int fds[2];
    if (pipe(fds) != 0)
      return;
    argv.insert(argv.begin() + 1, {"-displayfd", std::to_string(fds[1])});
    ExecArgs args(std::move(argv));
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      if (quiet) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
      }
      execvp(args.get()[0], args.get());
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
      number.push_back(c);
    close(fds[0]);
    if (!number.empty())
      display_ = ":" + number;
  }
  ~XServerProcess() { stop(); }
  XServerProcess(const XServerProcess &) = delete;
  XServerProcess &operator=(const XServerProcess &) = delete;

  // Empty when the server did not start.
  const std::string &display() const { return display_; }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

private:
  pid_t pid_ = -1;
  std::string display_;
};

} // namespace qb::test
