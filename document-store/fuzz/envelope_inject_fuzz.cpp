// Envelopes as a peer sends them: decoded from bytes, then injected in order
// into a real store on SQLCipher that knows the application's kinds of type
// and has a verifier accepting the fixed test key (fixed_key.hpp), so a
// genesis, its edits, deletions, shares and children reach validation,
// permissions and the operators. An input is a run of envelopes, each after
// a two-byte length. A decoded envelope re-encodes to an envelope that
// decodes the same; one that is accepted is a duplicate the second time.
//
// The store lives for the whole process (opening SQLCipher and creating its
// tables per input would cost far more than the injection); the documents
// of one input rarely meet another's, since every hash covers its bytes.
// Every accepted envelope is an encrypted database write, so this target
// runs at hundreds of inputs a second, not thousands; its database lives in
// memory-backed /dev/shm where there is one, which doubles that.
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
#include "fixed_key.hpp"

namespace {

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<sqlite::SqlitePersistence> sql;
  std::unique_ptr<store::Store> store;

  Fixture() {
    std::error_code ec;
    const bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
    dir = (shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
          ("fuzz-envelope-" + std::to_string(::getpid()));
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
    store->with_verifier(std::make_shared<inject_fuzz::FixedKeyVerifier>());
    inject_fuzz::register_types(*store);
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

void inject_one(base::ByteView bytes) {
  auto envelope = store::decode_envelope(bytes);
  if (!envelope.ok()) return;
  auto again = store::decode_envelope(store::encode_envelope(envelope.value()));
  if (!again.ok() || !(again.value() == envelope.value())) {
    std::fprintf(stderr, "an envelope does not survive its own encoding\n");
    std::abort();
  }
  const base::Bytes luid(32, 0x09);
  auto first = fixture().store->inject(envelope.value(), luid);
  if (!first.ok() || first.value().kind != store::InjectOutcome::Kind::Accepted) return;
  auto second = fixture().store->inject(envelope.value(), luid);
  if (!second.ok() || second.value().kind != store::InjectOutcome::Kind::Duplicate) {
    std::fprintf(stderr, "an accepted envelope was not a duplicate the second time\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (size_t n = 0; size >= 2 && n < inject_fuzz::kMaxEnvelopes; n++) {
    size_t len = static_cast<size_t>(data[0]) << 8 | data[1];
    data += 2;
    size -= 2;
    if (len > size) len = size;
    inject_one(base::ByteView(data, len));
    data += len;
    size -= len;
  }
  return 0;
}
