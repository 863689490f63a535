// Envelopes as a peer sends them: decoded from bytes, then injected into a
// real store on SQLCipher. A decoded envelope re-encodes to an envelope that
// decodes the same; one that is accepted is a duplicate the second time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "envelope_wire.hpp"

namespace {

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<sqlite::SqlitePersistence> sql;
  std::unique_ptr<store::Store> store;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("fuzz-envelope-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    base::Bytes key(32, 0x6b);
    auto opened = sqlite::SqlitePersistence::open_encrypted(dir / "ds.db", base::SecretBytes<32>(key.data()));
    if (!opened.ok()) {
      std::fprintf(stderr, "cannot open the store: %s\n", opened.error().text().c_str());
      std::abort();
    }
    sql = std::move(opened).value();
    store = std::make_unique<store::Store>(sql);
  }
  ~Fixture() {
    store.reset();
    sql.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto envelope = store::decode_envelope(base::ByteView(data, size));
  if (!envelope.ok()) return 0;
  auto again = store::decode_envelope(store::encode_envelope(envelope.value()));
  if (!again.ok() || !(again.value() == envelope.value())) {
    std::fprintf(stderr, "an envelope does not survive its own encoding\n");
    std::abort();
  }
  const base::Bytes luid(32, 0x09);
  auto first = fixture().store->inject(envelope.value(), luid);
  if (!first.ok() || first.value().kind != store::InjectOutcome::Kind::Accepted) return 0;
  auto second = fixture().store->inject(envelope.value(), luid);
  if (!second.ok() || second.value().kind != store::InjectOutcome::Kind::Duplicate) {
    std::fprintf(stderr, "an accepted envelope was not a duplicate the second time\n");
    std::abort();
  }
  return 0;
}
