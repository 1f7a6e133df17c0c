#pragma once
// Starts a private signaling relay (build/quillbeam-relay --listen 127.0.0.1:0) for one test, reads
// the port it chose from its first stdout line, and stops it on destruction.
//
// Use from a test target:
//   In your .cmake fragment: qb_add_test(my_test LIBS ... qb_test_relay), which names the relay
//   binary (QB_RELAY_BINARY) and builds it first.
//   In the test:
//     #include "support/relay_process.hpp"
//     qb::test::RelayProcess relay;                 // throws std::runtime_error if it cannot start
//     std::string url = relay.url("123456");        // "ws://127.0.0.1:PORT/ws/123456"
//     std::string host = relay.host();              // "127.0.0.1:PORT"
//     qb::test::RelayProcess tight(std::vector<std::string>{"--max-connections", "4"}); // options
//
// Create it on a thread that outlives it (the test's own thread, not a short-lived helper): the
// relay is told to end when the thread that started it ends, so a crashed test leaves no relay
// behind. From Node.js, start the binary the same way and read the port from the first line,
// "quillbeam-relay listening on 127.0.0.1:PORT".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qb::test {

class RelayProcess {
public:
#ifdef QB_RELAY_BINARY
  RelayProcess() : RelayProcess(QB_RELAY_BINARY) {}
  explicit RelayProcess(const std::vector<std::string> &options)
      : RelayProcess(QB_RELAY_BINARY, options) {}
  // On a port of its own choosing, for a relay that comes back where it was.
  explicit RelayProcess(unsigned short port)
      : RelayProcess(QB_RELAY_BINARY, {}, "127.0.0.1:" + std::to_string(port)) {}
#endif
  explicit RelayProcess(const std::string &binary, const std::vector<std::string> &options = {},
                        const std::string &listen = "127.0.0.1:0") {
    std::vector<std::string> args = {binary, "--listen", listen};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error("relay: pipe failed");
    pid_ = fork();
    if (pid_ < 0)
      throw std::runtime_error("relay: fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.empty() || line.back() != '\n') {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      char c;
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
          read(out_, &c, 1) != 1) {
        stop();
        throw std::runtime_error("relay did not start: " + binary);
      }
      line.push_back(c);
    }
    constexpr std::string_view prefix = "quillbeam-relay listening on ";
    auto colon = line.rfind(':');
    if (!line.starts_with(prefix) || colon == std::string::npos) {
      stop();
      throw std::runtime_error("relay said: " + line);
    }
    port_ = static_cast<unsigned short>(std::stoul(line.substr(colon + 1)));
    // Keep reading whatever else it prints, so it never blocks on a full pipe.
    drain_ = std::thread([fd = out_] {
      char buf[256];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    });
  }

  ~RelayProcess() { stop(); }
  RelayProcess(const RelayProcess &) = delete;
  RelayProcess &operator=(const RelayProcess &) = delete;

  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view id) const { return "ws://" + host() + "/ws/" + std::string(id); }

  // Sends `sig` once and waits (SIGKILL after 10 s); gives the wait status, or -1 when not running.
  int stop(int sig = SIGTERM) {
    int status = -1;
    if (pid_ > 0) {
      kill(pid_, sig);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      pid_ = -1;
    }
    if (drain_.joinable())
      drain_.join();
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
    return status;
  }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  unsigned short port_ = 0;
  std::thread drain_;
};

} // namespace qb::test
