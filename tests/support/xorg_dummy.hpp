#pragma once
// Starts a private Xorg on the dummy video driver for one test (a free display number, chosen by
// Xorg itself) and points DISPLAY at it; stops it on destruction. Unlike Xvfb it lets RandR
// monitors be laid out freely, so a primary monitor can sit away from the screen's corner.
#include "support/exec_args.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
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
    // The server's own messages go to its log, which the error below quotes.
    server_ = std::make_unique<XServerProcess>(
        std::vector<std::string>{
            "/usr/lib/xorg/Xorg", "-config", (dir_.path() / "xorg.conf").string(), "-configdir",
            (dir_.path() / "conf.d").string(), "-logfile", (dir_.path() / "xorg.log").string(),
            "-noreset", "-nolisten", "tcp", "-novtswitch", "-sharevts"},
        true);
    if (server_->display().empty()) {
      server_->stop();
      std::ifstream in(dir_.path() / "xorg.log");
      std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      throw std::runtime_error("Xorg did not start:\n" + log);
    }
    display_ = server_->display();
    setenv("DISPLAY", display_.c_str(), 1);
  }
  XorgDummy(const XorgDummy &) = delete;
  XorgDummy &operator=(const XorgDummy &) = delete;

  const std::string &display() const { return display_; }

  // Runs xrandr with `args` on this server; throws when it fails.
  void xrandr(std::vector<std::string> args) const {
    args.insert(args.begin(), {"xrandr", "-d", display_});
    ExecArgs argv(args);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY); // it reports what it did on standard output
      dup2(null, 1);
      execvp("xrandr", argv.get());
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
  TempDir dir_; // outlives the server, which writes its log there
  std::unique_ptr<XServerProcess> server_;
  std::string display_;
};

} // namespace qb::test
