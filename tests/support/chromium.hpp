/*
 * Starts the browser with its DevTools channel on two pipes, starts a reader thread, then opens
 * one page target and attaches a flattened session to it. Each call writes a NUL-terminated JSON
 * command under write_m_, then waits on cv_ until read_loop stores the reply under the same id or
 * marks the pipe ended. replies_, console_, next_id_ and dead_ are shared between callers and the
 * reader under m_. eval goes through call on the page session and turns page exceptions into C++
 * exceptions.
 */
#pragma once
// A headless Debian Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe):
// one page, scripts evaluated in it, results as JSON. Stopped and its profile removed on
// destruction.
#include "support/exec_args.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qb::test {

class Chromium {
public:
  // Opens `url` (a file:// page is a secure context, which crypto.subtle needs).
  explicit Chromium(const std::string &url = "about:blank",
                    std::vector<std::string> extra_flags = {}) {
    // mkdtemp fills in the XXXXXX in place, so tmpl then names a new empty directory used as this
    // browser's own profile.
    char tmpl[] = "/tmp/qb-chromium-XXXXXX";
    if (!mkdtemp(tmpl))
      throw std::runtime_error("mkdtemp failed");
    profile_ = tmpl;
    int to_browser[2], from_browser[2];
    if (pipe(to_browser) != 0 || pipe(from_browser) != 0)
      throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {
        "/usr/bin/chromium",
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-features=WebRtcHideLocalIpsWithMdns",
        "--autoplay-policy=no-user-gesture-required",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-extensions",
        "--disable-component-update",
        "--disable-sync",
        "--metrics-recording-only",
        "--remote-debugging-pipe",
        "--user-data-dir=" + profile_,
    };
    for (auto &f : extra_flags)
      args.push_back(f);
    // The browser starts on about:blank; the page for `url` is a separate target created after the
    // pipes are up.
    args.push_back("about:blank");
    ExecArgs argv(std::move(args));
    const bool quiet = !std::getenv("QB_CHROMIUM_LOG");
    pid_ = fork();
    if (pid_ == 0) {
      // The browser reads commands on fd 3 and writes replies on fd 4.
      dup2(to_browser[0], 3);
      dup2(from_browser[1], 4);
      int devnull = open("/dev/null", O_RDWR);
      // Unless QB_CHROMIUM_LOG is set, the browser's standard output and error go to /dev/null.
      if (quiet) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      // Closing descriptors from 5 up keeps the parent's other pipe ends and open files out of the
      // browser.
      for (int fd = 5; fd < 1024; ++fd)
        close(fd);
      execv(argv.get()[0], argv.get());
      // If execv fails the child exits, every write end of the reply pipe is closed, read_loop
      // sees end of file and the first call throws "browser ended".
      _exit(127);
    }
    close(to_browser[0]);
    close(from_browser[1]);
    write_fd_ = to_browser[1];
    read_fd_ = from_browser[0];
    // The reader must run before the first call, since call only waits for read_loop to deliver
    // its reply.
    reader_ = std::thread([this] { read_loop(); });

    auto created = call("Target.createTarget", {{"url", url}});
    // With flatten, session commands travel on the same pipe tagged with sessionId.
    auto attached =
        call("Target.attachToTarget", {{"targetId", created.at("targetId")}, {"flatten", true}});
    session_ = attached.at("sessionId").get<std::string>();
    // Runtime.enable makes the page send the console events that read_loop collects.
    call("Runtime.enable", nlohmann::json::object(), session_);
  }

  ~Chromium() {
    if (pid_ > 0) {
      // Killing the browser first closes its end of the reply pipe, so the reader's blocking read
      // returns and join can finish; read_fd_ is closed only after that join.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (write_fd_ >= 0)
      close(write_fd_);
    if (reader_.joinable())
      reader_.join();
    if (read_fd_ >= 0)
      close(read_fd_);
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }
  Chromium(const Chromium &) = delete;
  Chromium &operator=(const Chromium &) = delete;

  // Evaluates a script in the page and gives back its value (promises are awaited).
  nlohmann::json eval(const std::string &script,
                      std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto result = call("Runtime.evaluate",
                       {{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}},
                       session_, timeout);
    if (result.contains("exceptionDetails")) {
      auto &d = result["exceptionDetails"];
      std::string text = d.value("text", "exception");
      if (d.contains("exception") && d["exception"].contains("description"))
        text += ": " + d["exception"]["description"].get<std::string>();
      throw std::runtime_error("page script failed: " + text);
    }
    auto &value = result["result"];
    // A script with no returned value, such as undefined, gives null JSON.
    return value.contains("value") ? value["value"] : nlohmann::json();
  }

  // Console lines the page wrote, for failure messages.
  std::vector<std::string> console() {
    std::lock_guard lock(m_);
    return console_;
  }

  // A raw protocol command; `session` empty for the browser itself.
  nlohmann::json call(const std::string &method, nlohmann::json params,
                      const std::string &session = "",
                      std::chrono::seconds timeout = std::chrono::seconds(60)) {
    int id;
    {
      std::lock_guard lock(m_);
      // Ids start at 1 and are taken under m_, so concurrent callers never share one.
      id = ++next_id_;
    }
    nlohmann::json msg = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty())
      msg["sessionId"] = session;
    std::string text = msg.dump();
    // The NUL byte frames each message; read_loop splits replies on the same byte.
    text.push_back('\0');
    {
      std::lock_guard lock(write_m_);
      const char *p = text.data();
      std::size_t left = text.size();
      while (left > 0) {
        ssize_t n = write(write_fd_, p, left);
        if (n <= 0)
          throw std::runtime_error("browser pipe closed");
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    std::unique_lock lock(m_);
    // A reply that arrives after the time-out stays in replies_ unclaimed.
    if (!cv_.wait_for(lock, timeout, [&] { return replies_.count(id) || dead_; }))
      throw std::runtime_error("browser did not answer " + method);
    if (!replies_.count(id))
      throw std::runtime_error("browser ended");
    // The reply is removed so replies_ holds only answers nobody has taken yet.
    auto reply = std::move(replies_[id]);
    replies_.erase(id);
    if (reply.contains("error"))
      throw std::runtime_error(method + ": " + reply["error"].dump());
    return reply["result"];
  }

private:
  void read_loop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = read(read_fd_, chunk, sizeof chunk);
      if (n <= 0)
        break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = buffer.find('\0')) != std::string::npos) {
        // Parsing does not throw; a malformed frame is dropped.
        auto msg = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
        buffer.erase(0, end + 1);
        if (msg.is_discarded())
          continue;
        std::lock_guard lock(m_);
        // A message with an integer id is a reply; anything else is an event, and only console
        // events are kept, each argument followed by a space, so console.log("a", 1) gives "\"a\"
        // 1 ".
        if (msg.contains("id") && msg["id"].is_number_integer()) {
          int id = msg["id"].get<int>();
          replies_[id] = std::move(msg);
          cv_.notify_all();
        } else if (msg.value("method", "") == "Runtime.consoleAPICalled") {
          std::string line;
          for (auto &a : msg["params"]["args"])
            line += (a.contains("value") ? a["value"].dump() : a.value("description", "?")) + " ";
          console_.push_back(line);
        }
      }
    }
    std::lock_guard lock(m_);
    // Set on end of file or a read error, it wakes every waiting call so none waits out its full
    // time-out.
    dead_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int write_fd_ = -1, read_fd_ = -1;
  std::string profile_;
  std::string session_;
  std::thread reader_;
  std::mutex m_, write_m_;
  std::condition_variable cv_;
  std::map<int, nlohmann::json> replies_;
  std::vector<std::string> console_;
  bool dead_ = false;
  int next_id_ = 0;
};

} // namespace qb::test
