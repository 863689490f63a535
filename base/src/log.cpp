#include "base/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace base {

namespace {

struct Installed {
  std::mutex mu;
  std::shared_ptr<const LogSink> sink;
};

Installed& installed() {
  static Installed* one = new Installed();  // never destroyed: threads may log during exit
  return *one;
}

void write_stderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  // One write per line, so lines of several threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void log_line(std::string_view line) {
  std::shared_ptr<const LogSink> sink;
  {
    Installed& in = installed();
    std::lock_guard lk(in.mu);
    sink = in.sink;
  }
  if (sink && *sink) {
    (*sink)(line);
    return;
  }
  write_stderr(line);
}

LogSink set_log_sink(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  Installed& in = installed();
  std::lock_guard lk(in.mu);
  std::shared_ptr<const LogSink> previous = std::exchange(in.sink, std::move(next));
  return previous ? *previous : LogSink{};
}

}  // namespace base
