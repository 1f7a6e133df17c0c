#pragma once
// Starts a private Xvfb for one test (a free display number, chosen by Xvfb itself) and points
// DISPLAY at it; stops it on destruction.
#include "support/x_server.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace qb::test {

class Xvfb {
public:
  explicit Xvfb(const std::string &geometry = "1920x1080x24")
      : Xvfb(std::vector<std::string>{"-screen", "0", geometry, "+extension", "XTEST", "+extension",
                                      "DAMAGE"}) {}
  // A server with exactly these options (after the ones every test server has).
  explicit Xvfb(std::vector<std::string> options)
      : server_(with_common(std::move(options)), false) {
    if (server_.display().empty())
      throw std::runtime_error("Xvfb did not start");
    setenv("DISPLAY", server_.display().c_str(), 1);
  }
  const std::string &display() const { return server_.display(); }

private:
  static std::vector<std::string> with_common(std::vector<std::string> options) {
    options.insert(options.begin(), {"Xvfb", "-nolisten", "tcp", "-noreset"});
    return options;
  }
  XServerProcess server_;
};

} // namespace qb::test
