// What translate pays for parsing its message on every call, and what the
// formatter costs against printf-style formatting of the same text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "i18n/format.hpp"

namespace {

using i18n::MessageArg;

// One message in both notations. The count has to equal the "count" entry in args, or the
// formatter and snprintf would produce different texts.
struct Sample {
  const char* message;
  std::vector<MessageArg> args;
  const char* printf_format;  // the same output, for snprintf
  int count;
};

// The samples are built on the first call and returned by reference, so the timed loops never pay
// for them. Fold takes the plural's other branch and gives "5 new messages"; nested goes through
// other and then admin to "3 admins".
const Sample& sample(int which) {
  static const Sample fold{"{count, plural, one {# new message} other {# new messages}}",
                           {{"count", 5.0}},
                           "%d new messages",
                           5};
  static const Sample nested{
      "{count, plural, one {{role, select, admin {# admin} other {# member}}} "
      "other {{role, select, admin {# admins} other {# members}}}}",
      {{"count", 3.0}, {"role", std::string("admin")}},
      "%d admins",
      3};
  return which == 0 ? fold : nested;
}

void label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "fold" : "nested"); }

void BM_ParseAndFormat(benchmark::State& state) {
  const Sample& s = sample(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    auto parts = i18n::parse_message(s.message);
    // Reusing one string lets its buffer survive between rounds, so the loop mostly avoids
    // measuring allocation.
    out.clear();
    i18n::format_message(*parts, s.args, "en", std::nullopt, out);
    benchmark::DoNotOptimize(out.data());
  }
  label(state);
}
BENCHMARK(BM_ParseAndFormat)->Arg(0)->Arg(1);

// Parses before the timer starts; the gap to BM_ParseAndFormat is therefore the cost of parsing.
void BM_FormatParsedOnce(benchmark::State& state) {
  const Sample& s = sample(static_cast<int>(state.range(0)));
  const auto parts = i18n::parse_message(s.message);
  std::string out;
  for (auto _ : state) {
    out.clear();
    i18n::format_message(*parts, s.args, "en", std::nullopt, out);
    benchmark::DoNotOptimize(out.data());
  }
  label(state);
}
BENCHMARK(BM_FormatParsedOnce)->Arg(0)->Arg(1);

void BM_Snprintf(benchmark::State& state) {
  const Sample& s = sample(static_cast<int>(state.range(0)));
  char buf[64];
  int count = s.count;
  for (auto _ : state) {
    // Makes the compiler treat count as possibly changed, so it cannot work out the text once and
    // reuse it.
    benchmark::DoNotOptimize(count);
    std::snprintf(buf, sizeof buf, s.printf_format, count);
    benchmark::DoNotOptimize(buf);
  }
  label(state);
}
BENCHMARK(BM_Snprintf)->Arg(0)->Arg(1);

}  // namespace

// Supplies main, which runs the benchmarks that the macros above registered during static
// initialisation.
BENCHMARK_MAIN();
