// Schema patterns that backtracking engines take exponential or quadratic
// time over (`^a+++$`, `(a+)+$`, `(a|aa)*b`), each searched in 4,096
// characters that almost match, against one memchr scan of the same text.
// bytes_per_second gives the time per KiB; the ratio to the memchr line is
// the cost of a pattern over the cheapest possible look at the string.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "schema_pattern.hpp"

namespace {

using schema_validator::SchemaPattern;

std::string near_miss() { return std::string(4095, 'a') + "A"; }

void BM_Pattern(benchmark::State& state, const char* source) {
  auto pattern = SchemaPattern::compile(source);
  if (!pattern.ok()) {
    state.SkipWithError(pattern.error().text.c_str());
    return;
  }
  const std::string text = near_miss();
  for (auto _ : state) benchmark::DoNotOptimize(pattern->search(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_Pattern, stacked_quantifiers, "^a+++$");
BENCHMARK_CAPTURE(BM_Pattern, nested_quantifiers, "(a+)+$");
BENCHMARK_CAPTURE(BM_Pattern, quantified_alternation, "(a|aa)*b");

void BM_MemchrScan(benchmark::State& state) {
  const std::string text = near_miss();
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(text.data(), 'b', text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MemchrScan);

}  // namespace
