// The one entry of the sorv-core benchmarks; every other file here only
// registers benchmarks.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
