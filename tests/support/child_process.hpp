#pragma once
// A helper program for one test: its standard input and output on pipes, read line by line with a
// deadline; standard error goes to the test's own. Stopped (SIGTERM, then SIGKILL) on destruction,
// and told to end when the thread that started it ends, so a crashed test leaves nothing behind.
#include "support/exec_args.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qb::test {

class ChildProcess {
public:
  explicit ChildProcess(const std::vector<std::string> &argv) {
    ExecArgs args(argv);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("child: pipe failed");
    pid_ = fork();
    if (pid_ < 0)
      throw std::runtime_error("child: fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      execv(args.get()[0], args.get());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  bool write_line(const std::string &line) {
    std::string text = line + "\n";
    const char *p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(in_, p, left);
      if (n <= 0)
        return false;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line of standard output, or nothing when the deadline passes or the child ends.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0)
        return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Closes its input, waits up to `grace` for it to end by itself, then stops it.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000)) {
    if (in_ >= 0) {
      close(in_);
      in_ = -1;
    }
    if (pid_ > 0) {
      const auto deadline = std::chrono::steady_clock::now() + grace;
      int status = 0;
      bool signalled = false;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        auto now = std::chrono::steady_clock::now();
        if (now > deadline + std::chrono::seconds(5)) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        if (now > deadline && !signalled) {
          kill(pid_, SIGTERM);
          signalled = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pid_ = -1;
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }

private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

} // namespace qb::test
