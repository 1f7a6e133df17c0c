#pragma once
// Benchmarks register themselves by name; `quillbeam-bench NAME` runs one.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qb::bench {

using BenchFn = std::function<int(const std::vector<std::string> &args)>;

inline std::map<std::string, BenchFn> &registry() {
  static std::map<std::string, BenchFn> benches;
  return benches;
}

struct Registrar {
  Registrar(const std::string &name, BenchFn fn) { registry().emplace(name, std::move(fn)); }
};

} // namespace qb::bench

#define QB_BENCH_CONCAT2(a, b) a##b
#define QB_BENCH_CONCAT(a, b) QB_BENCH_CONCAT2(a, b)
// QB_BENCH("color", [](const auto& args) { ...; return 0; });
#define QB_BENCH(name, fn)                                                                         \
  static ::qb::bench::Registrar QB_BENCH_CONCAT(qb_bench_registrar_, __LINE__)(name, fn)
