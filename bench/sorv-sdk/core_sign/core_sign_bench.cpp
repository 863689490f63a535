// Documents created per second on an encrypted store:
//   BM_CreateSignedThroughCore  the core signs each document (identity.sign
//                               over the app's link to a sorv-core started
//                               in a temporary folder)
//   BM_CreateSignedInProcess    the same documents signed in process with
//                               libsodium: the floor for the above
//   BM_SignThroughCore /        one signature alone, through the core or
//   BM_SignInProcess            in process
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "sorv-testing/admin_client.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "base/crypto.hpp"
#include "base/ed25519_sodium.hpp"
#include "document-store/operators.hpp"
#include "document-store/domain.hpp"
#include "document-store/sqlite.hpp"
#include "sorv-sync/core_signer.hpp"

namespace {

using base::Bytes;
using cbor::CborValue;

// Plugs into the same store::Signer interface as CoreSigner, so both create benchmarks run the
// same store code and differ in how the signature is made.
class InProcessSigner : public store::Signer {
 public:
  InProcessSigner() {
    uint8_t raw[32];
    std::fill(raw, raw + 32, 0x11);
    seed_ = base::Ed25519Seed(raw);
  }
  // Joins hash and claim, takes the SHA-256 of the result and signs that digest. With the 40-byte
  // claim of sign_loop, the hashed message is 32 + 40 = 72 bytes. The uid is only copied into the
  // result: it selects no key, so any uid is signed with the one seed.
  base::Expected<store::Signature, std::string> sign(base::ByteView uid, const base::Id32& hash,
                                                     base::ByteView claim) override {
    Bytes message(hash.begin(), hash.end());
    message.insert(message.end(), claim.begin(), claim.end());
    auto digest = base::sha256(message);
    auto sig = base::ed25519_sign(seed_, digest);
    return store::Signature{Bytes(uid.begin(), uid.end()), "ed25519", Bytes(sig.begin(), sig.end()), Bytes(32, 1),
                            Bytes(claim.begin(), claim.end())};
  }

 private:
  base::Ed25519Seed seed_;
};

struct Bench {
  // Declared first so that it is destroyed last, after the store and the database handle that use
  // the file in it.
  sorv_test::TempDir dir;
  std::shared_ptr<sqlite::SqlitePersistence> sql;
  store::Store store;

  explicit Bench(std::shared_ptr<store::Signer> signer) {
    Bytes key(32, 0x5e);
    auto opened = sqlite::SqlitePersistence::open_encrypted(dir / "ds.db", base::SecretBytes<32>(key.data()));
    // A constructor has no benchmark::State to report to, so a failed open ends the process
    // instead of skipping the run.
    if (!opened.ok()) std::abort();
    sql = std::move(opened).value();
    store = store::Store(sql);
    // Must follow the assignment above, which replaces the whole store and would drop a signer set
    // earlier.
    store.with_signer(std::move(signer));
  }
};

domain::Document document(const Bytes& uid, int64_t seq) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("uid"), CborValue::bytes(uid));
  m.emplace_back(CborValue::text("time"), CborValue::uinteger(1000));
  // The only field that changes between the documents of a run; without it each create would get
  // identical content.
  m.emplace_back(CborValue::text("seq"), CborValue::integer(seq));
  m.emplace_back(CborValue::text("title"), CborValue::text("a card"));
  return domain::Document(std::move(m));
}

void run(benchmark::State& state, Bench& b, const Bytes& uid) {
  int64_t seq = 0;
  for (auto _ : state) {
    // The document is built inside the timed loop, a cost that both create benchmarks share.
    auto h = b.store.create("card", document(uid, ++seq), uid);
    if (!h.ok()) {
      state.SkipWithError(h.error().text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A core with an app logged in and granted one identity.
struct CoreSetup {
  sorv_test::CoreProcess core{/*approve_all=*/true};
  std::unique_ptr<sorv_test::AdminClient> admin;
  // Shared with the CoreSigner and empty until start() puts the connected app in it, so start()
  // has to succeed before anything signs.
  sdk::AppHandle link = std::make_shared<sdk::AppSlot>();
  Bytes uid;

  // Empty on success, else what failed.
  std::string start() {
    ::setenv("SORV_KEYSTORE", "off", 1);
    auto a = sorv_test::AdminClient::login(core.socket_path());
    if (!a.ok()) return a.error().display();
    admin = std::move(a).value();
    auto fd = sdk::connect_local(core.socket_path());
    if (!fd.ok()) return fd.error().display();
    sdk::ConnectOptions options;
    options.credential = sorv_test::test_credential(0x51);
    options.protocols = {"quorin"};
    auto app = sdk::App::connect(std::move(fd).value(), "quorin-bench", options, std::nullopt);
    if (!app.ok()) return app.error().display();
    // Read before the app is moved into the link below; the grant needs it together with the new
    // identity's uid.
    const auto app_id = app.value()->app_id();
    link->app = std::move(app).value();
    auto id = admin->create_identity("bench");
    if (!id.ok()) return id.error().display();
    if (!admin->grant(app_id, id->uid).ok()) return "grant refused";
    uid = id->uid;
    return "";
  }
};

void BM_CreateSignedThroughCore(benchmark::State& state) {
  CoreSetup setup;
  if (auto e = setup.start(); !e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  // Declared after setup, so the store and its signer are gone before the link and the core are
  // torn down.
  Bench b(std::make_shared<sorv_sync::CoreSigner>(setup.link));
  run(state, b, setup.uid);
}

// The signature alone, without the store's write.
void sign_loop(benchmark::State& state, store::Signer& signer, const Bytes& uid) {
  base::Id32 hash{};
  const Bytes claim(40, 0x33);
  for (auto _ : state) {
    // Varies the signed message. The byte wraps from 255 to 0, so the same 256 hashes come round
    // again in long runs.
    hash[0]++;
    auto s = signer.sign(uid, hash, claim);
    if (!s.ok()) {
      state.SkipWithError(s.error().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SignThroughCore(benchmark::State& state) {
  CoreSetup setup;
  if (auto e = setup.start(); !e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  sorv_sync::CoreSigner signer(setup.link);
  sign_loop(state, signer, setup.uid);
}
// Real time, because the calling thread's CPU time would leave out the work done in the core
// process while it waits.
BENCHMARK(BM_SignThroughCore)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SignInProcess(benchmark::State& state) {
  InProcessSigner signer;
  // No identity is needed here, since this signer takes any uid.
  sign_loop(state, signer, Bytes(32, 0x22));
}
BENCHMARK(BM_SignInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CreateSignedThroughCore)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CreateSignedInProcess(benchmark::State& state) {
  Bench b(std::make_shared<InProcessSigner>());
  run(state, b, Bytes(32, 0x22));
}
BENCHMARK(BM_CreateSignedInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
