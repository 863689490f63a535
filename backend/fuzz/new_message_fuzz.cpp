// New-message notifications from what peers send: the input is a CBOR
// array [comment document, discussion content, parent comment content,
// profile content]; the three texts become the rendered rows the comment's
// lookups meet (a discussion and a profile under the comment's `parent`
// and author, a comment under the same hash), then the comment is handled
// with a recording notification server. Nothing may crash or hang.
// The database and the service are built once; an input still runs at
// hundreds a second, not thousands: its three rows are written into the
// encrypted database on disk and the comment's lookups read them back.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/cbor.hpp"
#include "base/hex.hpp"
#include "document-store/sqlite.hpp"
#include "notify/new_message.hpp"
#include "sorv-testing/recording_sink.hpp"

namespace {

struct Fixture {
  Fixture() {
    auto dir = std::filesystem::temp_directory_path() / ("new_message_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto opened = services::open_db_blocking(dir / "rendered.db", base::SecretBytes<32>(base::Bytes(32, 7).data()));
    if (!opened.ok()) __builtin_trap();
    db = std::move(opened).value();
    exec("CREATE TABLE IF NOT EXISTS discussion (hash BLOB PRIMARY KEY, content TEXT NOT NULL);"
         "CREATE TABLE IF NOT EXISTS comment (hash BLOB PRIMARY KEY, content TEXT NOT NULL);"
         "CREATE TABLE IF NOT EXISTS profile (hash BLOB PRIMARY KEY, content TEXT NOT NULL);");
    sink = std::make_shared<sorv_test::RecordingToastSink>();
    service = notify::create_service(nullptr, nullptr, db, sink);
    service->started_at = 0;
  }
  void exec(const char* sql) {
    (void)sqlite::run_locked<void>(db, [&](sqlite3* h) { return sqlite::exec_batch(h, sql); });
  }
  void put(const char* table, const base::Bytes& hash, const std::string& content) {
    const std::string sql = std::string("INSERT OR REPLACE INTO ") + table + " (hash, content) VALUES (?, ?)";
    (void)sqlite::run_locked<void>(db, [&](sqlite3* h) -> sqlite::EngineResult<void> {
      auto st = sqlite::Statement::prepare(h, sql);
      if (!st.ok()) return std::move(st).error();
      if (auto b = st.value().bind_all({hash, content}); !b.ok()) return b;
      return st.value().run();
    });
  }
  services::RenderedDb db;
  std::shared_ptr<sorv_test::RecordingToastSink> sink;
  std::shared_ptr<notify::NotifyService> service;
};

const std::string* text_at(const cbor::CborValue::Array& a, size_t i) {
  return i < a.size() ? a[i].as_text() : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  static Fixture f;
  auto value = cbor::decode(base::ByteView(data, size));
  if (!value.ok()) return 0;
  const cbor::CborValue::Array* parts = value->as_array();
  if (!parts || parts->empty()) return 0;
  const cbor::CborValue& doc = (*parts)[0];

  f.exec("DELETE FROM discussion; DELETE FROM comment; DELETE FROM profile;");
  const cbor::CborValue* parent = doc.get("parent");
  const cbor::CborValue* uid = doc.get("uid");
  if (parent && parent->as_bytes()) {
    if (auto* t = text_at(*parts, 1)) f.put("discussion", *parent->as_bytes(), *t);
    if (auto* t = text_at(*parts, 2)) f.put("comment", *parent->as_bytes(), *t);
  }
  if (uid && uid->as_bytes())
    if (auto* t = text_at(*parts, 3)) f.put("profile", *uid->as_bytes(), *t);

  notify::notification_thread_body({doc}, *f.service);
  f.service->notifier->delivery().drain();
  (void)notify::hex_decode(text_at(*parts, 1) ? *text_at(*parts, 1) : std::string());
  (void)notify::message_start(text_at(*parts, 2) ? *text_at(*parts, 2) : std::string());
  return 0;
}
