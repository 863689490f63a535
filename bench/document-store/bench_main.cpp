// The one main of the document store's benchmark program.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
