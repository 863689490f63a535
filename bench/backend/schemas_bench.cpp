// Start-up's share of the document types: building the sixteen declarations
// (their texts looked up in the catalogues) and registering them with a
// fresh store, against registering the same declarations already built.
// Ratio: BuildAndRegister time / RegisterBuilt time.
#include <benchmark/benchmark.h>

#include <vector>

#include "app/schemas.hpp"
#include "document-store/store.hpp"

namespace {

void BuildAndRegister(benchmark::State& state) {
  benchmark::DoNotOptimize(backend::builtin_schemas());  // the catalogues are parsed once per process
  for (auto _ : state) {
    store::Store store;
    for (auto& decl : backend::builtin_schemas()) benchmark::DoNotOptimize(store.register_schema(std::move(decl), {}).ok());
  }
}
BENCHMARK(BuildAndRegister)->Unit(benchmark::kMicrosecond);

void RegisterBuilt(benchmark::State& state) {
  const std::vector<schema::SchemaDecl> built = backend::builtin_schemas();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<schema::SchemaDecl> copy = built;
    state.ResumeTiming();
    store::Store store;
    for (auto& decl : copy) benchmark::DoNotOptimize(store.register_schema(std::move(decl), {}).ok());
  }
}
BENCHMARK(RegisterBuilt)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
