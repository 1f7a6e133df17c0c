#pragma once
// The argument and environment arrays for exec, made before the fork. The child of a process with
// other threads may only make async-signal-safe calls until it execs: an allocation there can wait
// for ever on a lock that another thread held at the fork (this compiler's AddressSanitizer
// allocator is not made safe across fork).
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qb::test {

class ExecArgs {
public:
  explicit ExecArgs(std::vector<std::string> strings) : strings_(std::move(strings)) {
    for (auto &s : strings_)
      pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  ExecArgs(const ExecArgs &) = delete;
  ExecArgs &operator=(const ExecArgs &) = delete;

  char *const *get() const { return pointers_.data(); }

private:
  std::vector<std::string> strings_;
  std::vector<char *> pointers_;
};

// This process's environment with `entries` ("NAME=value") added, each replacing one of its name.
inline std::vector<std::string> environment_with(const std::vector<std::string> &entries) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto &entry : entries) {
      auto name = entry.substr(0, entry.find('=') + 1);
      replaced = replaced || std::strncmp(*e, name.c_str(), name.size()) == 0;
    }
    if (!replaced)
      env.emplace_back(*e);
  }
  env.insert(env.end(), entries.begin(), entries.end());
  return env;
}

} // namespace qb::test
