#pragma once
// Starts a private Xorg on the dummy video driver for one test (a free display number, chosen by
// Xorg itself) and points DISPLAY at it; stops it on destruction. Unlike Xvfb it lets RandR
// monitors be laid out freely, so a primary monitor can sit away from the screen's corner.
#include "support/temp_dir.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qb::test {

class XorgDummy {
public:
  // Why no such server can be started here; empty when it can.
  static std::string unavailable_reason() {
    if (geteuid() != 0)
      return "Xorg with the dummy driver needs root";
    if (access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0)
      return "the Xorg dummy driver is missing (xserver-xorg-video-dummy)";
    if (access("/usr/lib/xorg/Xorg", X_OK) != 0)
      return "Xorg is missing (xserver-xorg-core)";
    return {};
  }

  // A screen that can grow to `virtual_width` x `virtual_height` pixels.
  XorgDummy(int virtual_width, int virtual_height) {
    std::filesystem::create_directory(dir_.path() / "conf.d");
    std::ofstream(dir_.path() / "xorg.conf") << R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual )" << virtual_width << " " << virtual_height
                                             << R"(
  EndSubSection
EndSection
)";
    int fds[2];
    if (pipe(fds) != 0)
      throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      std::string config = (dir_.path() / "xorg.conf").string();
      std::string config_dir = (dir_.path() / "conf.d").string();
      std::string log = (dir_.path() / "xorg.log").string();
      // The server's own messages go to its log, which the error below quotes.
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/lib/xorg/Xorg", "Xorg", "-displayfd", fd.c_str(), "-config", config.c_str(),
            "-configdir", config_dir.c_str(), "-logfile", log.c_str(), "-noreset", "-nolisten",
            "tcp", "-novtswitch", "-sharevts", (char *)nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
      number.push_back(c);
    close(fds[0]);
    if (number.empty()) {
      stop();
      std::ifstream in(dir_.path() / "xorg.log");
      std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      throw std::runtime_error("Xorg did not start:\n" + log);
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~XorgDummy() { stop(); }
  XorgDummy(const XorgDummy &) = delete;
  XorgDummy &operator=(const XorgDummy &) = delete;

  const std::string &display() const { return display_; }

  // Runs xrandr with `args` on this server; throws when it fails.
  void xrandr(std::vector<std::string> args) const {
    args.insert(args.begin(), {"xrandr", "-d", display_});
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY); // it reports what it did on standard output
      dup2(null, 1);
      std::vector<char *> argv;
      for (auto &a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("xrandr", argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::string line;
      for (auto &a : args)
        line += a + " ";
      throw std::runtime_error("failed: " + line);
    }
  }

private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  TempDir dir_;
  pid_t pid_ = -1;
  std::string display_;
};

} // namespace qb::test
