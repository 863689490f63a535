// What a notification's fold line costs through translate (lock, lookup,
// parse and format on every call) against formatting the same text parsed
// once; BM_FormatParsedOnce/0 in format_bench is the other side.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "i18n/catalog.hpp"

namespace {

void BM_TranslateFold(benchmark::State& state) {
  const std::vector<i18n::MessageArg> args = {{"count", 5.0}};
  i18n::set_locale(state.range(0) == 0 ? "en" : "fi");
  for (auto _ : state) {
    std::string out = i18n::translate("notify.newMessage.fold", args);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(state.range(0) == 0 ? "en" : "fi");
}
BENCHMARK(BM_TranslateFold)->Arg(0)->Arg(1);

}  // namespace
