/*
 * Looks up the benchmark named by the first argument in the registry, runs it with the remaining
 * arguments and returns its status.
 */
#include "bench_registry.hpp"

#include <cstdio>

int main(int argc, char **argv) {
  auto &benches = qb::bench::registry();
  // A missing or unknown name lists every registered name, in the map's sorted order, and exits
  // with 2.
  if (argc < 2 || !benches.contains(argv[1])) {
    std::fprintf(stderr, "usage: quillbeam-bench NAME [args...]\nbenchmarks:");
    for (const auto &[name, fn] : benches)
      std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return benches.at(argv[1])(args);
}
