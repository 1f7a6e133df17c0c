// Program-to-program benchmarks: the Node driver in tests/e2e sets up the private network, the
// relay, two displays and the two programs, measures, and prints the benchmark's one line.
#include "bench_registry.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The folder of this executable, where the build also puts the programs the driver starts.
std::string binary_dir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

int run_driver(const std::string &mode, const std::vector<std::string> &args,
               const char *script = "bench.mjs") {
  std::string dir = binary_dir();
  setenv("QB_E2E_BINARY_DIR", dir.c_str(), 1);
  setenv("QB_SIGNALING_HOST", QB_E2E_SIGNALING_HOST, 1);
  std::vector<std::string> argv_s = {QB_E2E_NODE,
                                     std::string(QB_E2E_SOURCE_DIR "/tests/e2e/") + script};
  if (std::string_view(script) == "bench.mjs")
    argv_s.push_back(mode);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : argv_s)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    std::perror("quillbeam-bench: node");
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0)
    return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

QB_BENCH("latency",
         [](const std::vector<std::string> &args) { return run_driver("latency", args); });
QB_BENCH("cpu", [](const std::vector<std::string> &args) { return run_driver("cpu", args); });
QB_BENCH("transfer-programs", [](const std::vector<std::string> &args) {
  return run_driver("transfer-programs", args);
});
QB_BENCH("sessions",
         [](const std::vector<std::string> &args) { return run_driver("sessions", args); });
QB_BENCH("storm", [](const std::vector<std::string> &args) { return run_driver("storm", args); });
QB_BENCH("loss", [](const auto &args) { return run_driver("loss", args, "loss.mjs"); });
