// The backend benchmarks' rendered.db: keyed, in a temporary folder of its
// own that goes with it, the read schema in place, and filled once by the
// benchmark inside one transaction. Library notices on stderr are held back
// while the schema is made, so the benchmark's table stays readable.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "app/read_schema.hpp"

namespace bench_backend {

// Sends stderr to /dev/null while it lives.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(2)) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~QuietStderr() {
    dup2(saved_, 2);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

class RenderedBenchDb {
 public:
  using Fill = std::function<sqlite::EngineResult<void>(sqlite3*)>;

  // Runs `fill` between BEGIN and `commit` (which may add, say, ANALYZE).
  explicit RenderedBenchDb(const Fill& fill, const char* commit = "COMMIT") {
    std::string pattern = (std::filesystem::temp_directory_path() / "rendered-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("no temporary folder");
    dir_ = pattern;
    auto opened = services::open_db_blocking(dir_ / "rendered.db", base::SecretBytes<32>(base::Bytes(32, 0x5a).data()));
    if (!opened.ok()) fail(opened.error().text);
    db_ = std::move(opened).value();
    {
      QuietStderr quiet;
      backend::ensure_read_schema(db_);
    }
    auto filled = sqlite::run_locked<void>(db_, [&](sqlite3* h) -> sqlite::EngineResult<void> {
      if (auto r = sqlite::exec_batch(h, "BEGIN"); !r.ok()) return r;
      if (auto r = fill(h); !r.ok()) return r;
      return sqlite::exec_batch(h, commit);
    });
    if (!filled.ok()) fail(filled.error().text);
    if (!filled.value().ok()) fail(filled.value().error().message);
  }
  ~RenderedBenchDb() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  RenderedBenchDb(const RenderedBenchDb&) = delete;
  RenderedBenchDb& operator=(const RenderedBenchDb&) = delete;

  const services::RenderedDb& db() const { return db_; }

 private:
  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "filling rendered.db: %s\n", why.c_str());
    std::exit(1);
  }

  std::filesystem::path dir_;
  services::RenderedDb db_;
};

}  // namespace bench_backend
