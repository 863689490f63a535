// The page's lending methods over a real store, a temporary state folder
// and the test environment: grants written into this device's `hostState`,
// lenders found among online peers that are either scripted (their answers
// written per method by the test) or a real lender (the store methods on a
// server of their own, in this process), and backups written and uploaded
// to them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "app_state/entries.hpp"
#include "app_state/settings.hpp"
#include "base/hex.hpp"
#include "blobstore/backup_file_store.hpp"
#include "lending/methods.hpp"
#include "lending/store_methods.hpp"
#include "page_store.hpp"
#include "shared_state/ensure.hpp"
#include "sorv-app-base/backup_endpoints.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/deadlines.hpp"
#include "sorv-testing/login_fixtures.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/test_env.hpp"
#include "transfer_support.hpp"

namespace lending {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using backend::testing::PageAnswer;
using backend::testing::PageServer;
using backend::testing::PageStore;
using base::Bytes;
using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::Bool;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;
using transfer::testing::BlobFolder;
using transfer::testing::content_of;
using transfer::testing::Signals;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// This user and this device.
const Bytes kLuid(32, 0x11), kHid(32, 0x22);
// Contacts.
const Bytes kAlice(32, 0xa1), kBob(32, 0xb0), kCarol(32, 0xc0);
// The lender of the export tests and its device.
const Bytes kLender(32, 0x4c), kLenderHost(32, 0x4d);

Bytes sha(base::ByteView b) {
  auto d = base::sha256(b);
  return Bytes(d.begin(), d.end());
}
void write_file(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

sdk::Peer peer_of(const Bytes& luid, const Bytes& ruid, const Bytes& rhid) {
  sdk::Peer p;
  p.luid = luid;
  p.ruid = ruid;
  p.rhid = rhid;
  p.rsid = Bytes(32, 0x5e);
  p.protocol = "quorin";
  p.online = true;
  return p;
}

CborValue ack(uint64_t id, CborValue data) {
  return CborValue::map({{CborValue::text("ack"), CborValue::uinteger(id)}, {CborValue::text("data"), std::move(data)}});
}

// A lender whose answers the test writes: `script` gets each request's
// method and arguments and returns the data to acknowledge, an error frame
// made with `refuse`, or nothing (the request is never answered).
class FakeLender {
 public:
  struct Reply {
    std::optional<CborValue> data;
    std::optional<std::pair<int64_t, std::string>> error;
  };
  using Script = std::function<Reply(const std::string& op, const CborValue& args)>;
  static Reply answer(CborValue data) { return Reply{std::move(data), std::nullopt}; }
  static Reply refuse(int64_t code, std::string msg) { return Reply{std::nullopt, std::make_pair(code, std::move(msg))}; }
  static Reply silent() { return Reply{}; }

  FakeLender(const Bytes& ruid, const Bytes& rhid, Script script, const Bytes& luid = kLuid)
      : peer_(peer_of(luid, ruid, rhid)), state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    std::weak_ptr<State> weak = state_;
    state_->client = std::make_shared<sdk::RpcClient>(sdk::make_frame_writer([weak](const CborValue& frame) {
      auto s = weak.lock();
      if (!s || !frame.get("op")) return sdk::ClientStatus{};
      const uint64_t id = frame.get("id")->as_u64().value_or(0);
      const std::string op = *frame.get("op")->as_text();
      const CborValue args = frame.get("args") ? *frame.get("args") : CborValue::array();
      {
        std::lock_guard lk(s->lock);
        s->requests.emplace_back(op, args);
      }
      Reply r = s->script(op, args);
      if (r.data) s->client->dispatch_reply(ack(id, std::move(*r.data)));
      if (r.error) s->client->dispatch_reply(transfer::testing::err(id, r.error->first, r.error->second));
      return sdk::ClientStatus{};
    }));
  }

  transfer::OnlinePeer online() const { return {peer_, *state_->client}; }
  const sdk::RpcClient& client() const { return *state_->client; }
  // The methods asked, in order.
  std::vector<std::string> ops() const {
    std::lock_guard lk(state_->lock);
    std::vector<std::string> out;
    for (const auto& [op, args] : state_->requests) out.push_back(op);
    return out;
  }
  // The arguments of every request of `op`, in order.
  std::vector<CborValue> args_of(const std::string& op) const {
    std::lock_guard lk(state_->lock);
    std::vector<CborValue> out;
    for (const auto& [o, args] : state_->requests)
      if (o == op) out.push_back(args);
    return out;
  }

 private:
  struct State {
    std::mutex lock;
    Script script;
    std::shared_ptr<sdk::RpcClient> client;
    std::vector<std::pair<std::string, CborValue>> requests;
  };
  sdk::Peer peer_;
  std::shared_ptr<State> state_;
};

// A lender that takes every upload: each begin gets id 7, store.list
// answers `held`.
FakeLender::Script accepting(CborValue held = A()) {
  return [held](const std::string& op, const CborValue&) {
    if (op == kInfo) return FakeLender::answer(M({{"quota", U(1ull << 40)}, {"used", U(0)}}));
    if (op == kPutBegin) return FakeLender::answer(M({{"id", U(7)}}));
    if (op == kList) return FakeLender::answer(held);
    return FakeLender::answer(Bool(true));
  };
}

// A real lender in this process: the store methods on a server of their
// own, lending `quota` to this user, reached through a client whose frames
// the server handles directly.
class InProcessLender {
 public:
  explicit InProcessLender(uint64_t quota) : state_(std::make_shared<State>()) {
    services::Services services;
    services.state_dir = dir_.path();
    StoreDeps deps;
    deps.store = remove_partial_uploads(services, std::make_shared<backend::SharedState>());
    deps.peers = [](uint64_t) -> std::optional<sdk::Peer> { return peer_of(kLender, kLuid, kHid); };
    deps.runtime = &runtime_;
    deps.grants = [quota](base::ByteView) -> base::Result<GrantTable> {
      return GrantTable{{base::to_hex(kLuid), quota}};
    };
    register_store_methods(state_->server, deps);
    const uint64_t session = state_->server.open_session();
    std::weak_ptr<State> weak = state_;
    state_->client = std::make_shared<sdk::RpcClient>(sdk::make_frame_writer([weak, session](const CborValue& frame) {
      auto s = weak.lock();
      if (!s) return sdk::ClientStatus{};
      std::weak_ptr<State> back = s;
      s->server.handle(frame, sdk::make_reply_sink([back](const CborValue& reply) {
                         if (auto s = back.lock()) s->client->dispatch_reply(reply);
                         return base::Status();
                       }),
                       nullptr, session);
      return sdk::ClientStatus{};
    }));
  }

  transfer::OnlinePeer online() const { return {peer_of(kLuid, kLender, kLenderHost), *state_->client}; }
  fs::path folder() const { return dir_.path() / kLentFolder / base::to_hex(kLuid); }
  std::vector<std::string> files() const { return names_in(folder()); }

 private:
  struct State {
    sdk::RpcServer server;
    std::shared_ptr<sdk::RpcClient> client;
  };
  sorv_test::TempDir dir_;
  base::Runtime runtime_{base::Runtime::Options{2}};
  std::shared_ptr<State> state_;
};

class LendingMethods : public ::testing::Test {
 protected:
  LendingMethods() {
    env_.use_fake_clock();
    page_.shared()->host_get = [] { return base::Result<CborValue>(M({{"hid", B(kHid)}})); };
    services_->store = page_.services()->store;
    services_->persistence = page_.services()->persistence;
    services_->state_dir = state_.path();
    services_->secrets = sorv_test::test_vault(vault_.path(), kAppName);
    deps_.services = services_;
    deps_.bus = signals_.bus;
    deps_.blobs = blobs_.blobs;
    deps_.lent = remove_partial_uploads(*services_, page_.shared());
    deps_.transfer = transfer_;
    deps_.runtime = &runtime_;
    register_methods(server_.server(), deps_);
  }

  PageAnswer call(const std::string& op, std::optional<CborValue> args) { return server_.call(op, std::move(args)); }
  static std::string wire(const PageAnswer& a) {
    return a.ok() ? sorv_test::wire(*a.value) : std::to_string(a.code) + " " + a.message;
  }
  static std::string refused(int code, const std::string& msg) { return std::to_string(code) + " " + msg; }
  static std::string ok_true() { return sorv_test::wire(Bool(true)); }

  fs::path lent(const Bytes& uid) const { return state_.path() / kLentFolder / base::to_hex(uid); }
  // A stored file of `size` bytes in the contact's folder.
  void holds(const Bytes& uid, size_t size) {
    const Bytes content = content_of(size);
    write_file(lent(uid) / base::to_hex(sha(content)), content);
  }
  void set_up_backups() { ASSERT_TRUE(backup::finish_setup(*services_->secrets, kAppName, kek::Entropy())); }
  void online(const transfer::OnlinePeer& p) { transfer_->on_peer_online(p.first, p.second); }

  // The backups this device recorded, by hash.
  std::map<std::string, shared_state::HostBackupEntry> recorded() {
    std::map<std::string, shared_state::HostBackupEntry> out;
    auto states = shared_state::ensure_states(*page_.shared(), kLuid);
    EXPECT_TRUE(states.ok()) << states.error().text;
    if (!states) return out;
    for (auto& e : shared_state::list_backups(*states)) out.emplace(base::to_hex(e.hash), e);
    return out;
  }
  void record(const Bytes& hash) {
    auto states = shared_state::ensure_states(*page_.shared(), kLuid);
    ASSERT_TRUE(states.ok());
    auto set = app_state::set_status_entry(*states, kBackupsStatus, base::to_hex(hash),
                                           M({{"lender", B(kLender)}, {"lenderHost", B(kLenderHost)}}));
    ASSERT_TRUE(set.ok()) << set.error().text();
  }
  // The "backup.progress" payloads of `op`.
  std::vector<CborValue> progress(const std::string& op) {
    std::vector<CborValue> out;
    for (auto& p : signals_.of("backup.progress"))
      if (const CborValue* o = p.get("op"); o && o->as_text() && *o->as_text() == op) out.push_back(p);
    return out;
  }
  static uint64_t field(const CborValue& m, const char* key) { return m.get(key)->as_u64().value_or(~0ull); }

  sorv_test::TestEnv env_;
  sorv_test::UseEnv use_{env_};
  PageStore page_;
  sorv_test::TempDir state_, vault_;
  services::SharedServices services_ = std::make_shared<services::Services>();
  Signals signals_;
  BlobFolder blobs_;
  std::shared_ptr<transfer::TransferService> transfer_ = std::make_shared<transfer::TransferService>(signals_.bus);
  base::Runtime runtime_{base::Runtime::Options{2}};
  MethodDeps deps_;
  PageServer server_;
};

// ---- grants ----

TEST_F(LendingMethods, GrantsAreSetListedRevokedAndRemoved) {
  EXPECT_EQ(call("lending.list", A({B(kLuid)})).describe(), A().debug());
  EXPECT_EQ(wire(call("lending.set", A({B(kLuid), B(kAlice), U(1000)}))), ok_true());
  EXPECT_EQ(wire(call("lending.set", A({B(kLuid), B(kAlice), U(2000), T("ignored")}))), ok_true());
  EXPECT_EQ(wire(call("lending.set", A({B(kLuid), B(kBob), U(kMax)}))), ok_true());
  // Without `lent` only the grants are listed, the later quota kept.
  const auto entry = [](const Bytes& uid, uint64_t quota, uint64_t used) {
    return M({{"uid", B(uid)}, {"quota", U(quota)}, {"used", U(used)}});
  };
  EXPECT_EQ(wire(call("lending.list", A({B(kLuid)}))),
            sorv_test::wire(A({entry(kAlice, 2000, 0), entry(kBob, kMax, 0)})));

  // Carol has no grant but still occupies space here; a folder whose name
  // is not hexadecimal is never listed.
  holds(kBob, 40);
  holds(kCarol, 10);
  write_file(state_.path() / kLentFolder / "not-hex" / std::string(64, 'a'), content_of(5));
  EXPECT_EQ(wire(call("lending.list", A({B(kLuid)}))),
            sorv_test::wire(A({entry(kAlice, 2000, 0), entry(kBob, kMax, 40), entry(kCarol, 0, 10)})));

  // Quota 0 revokes and keeps the data: Bob stays, with quota 0, while his
  // file is there; Alice, who stored nothing, goes.
  EXPECT_EQ(wire(call("lending.set", A({B(kLuid), B(kAlice), U(0)}))), ok_true());
  EXPECT_EQ(wire(call("lending.set", A({B(kLuid), B(kBob), U(0)}))), ok_true());
  EXPECT_EQ(wire(call("lending.list", A({B(kLuid)}))),
            sorv_test::wire(A({entry(kBob, 0, 40), entry(kCarol, 0, 10)})));

  // Removal deletes the folder; a contact without one is removed too.
  EXPECT_EQ(wire(call("lending.remove", A({B(kLuid), B(kBob)}))), ok_true());
  EXPECT_FALSE(fs::exists(lent(kBob)));
  EXPECT_EQ(wire(call("lending.remove", A({B(kLuid), B(kAlice)}))), ok_true());
  EXPECT_EQ(wire(call("lending.list", A({B(kLuid)}))), sorv_test::wire(A({entry(kCarol, 0, 10)})));
}

TEST_F(LendingMethods, MalformedArgumentsAreRefusedWithTheMethodsShape) {
  holds(kCarol, 10);
  const std::string bad_key = std::string(" is not a valid key or id (use A-Z a-z 0-9 _ -)");
  struct Case {
    std::string op;
    std::optional<CborValue> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"lending.list", std::nullopt, refused(400, kExpectLuid)},
      {"lending.list", A(), refused(400, kExpectLuid)},
      {"lending.list", A({T("luid")}), refused(400, kExpectLuid)},
      {"lending.remove", A({B(kLuid)}), refused(400, kExpectLuidUid)},
      {"lending.set", A({B(kLuid), B(kAlice)}), refused(400, kExpectQuota)},
      {"lending.set", A({B(kLuid), B(kAlice), I(-1)}), refused(400, kExpectQuota)},
      {"lending.set", A({B(kLuid), B(kAlice), T("5")}), refused(400, kExpectQuota)},
      {"backup.exportTo", A({B(kLuid), B(kLender)}), refused(400, kExpectLender)},
      {"backup.exportTo", T("x"), refused(400, kExpectLender)},
      // An empty uid would name `lent` itself: the settings layer refuses it
      // before anything is deleted.
      {"lending.set", A({B(kLuid), B(Bytes{}), U(5)}), refused(500, bad_key)},
      {"lending.remove", A({B(kLuid), B(Bytes{})}), refused(500, bad_key)},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(call(c.op, c.args)), c.want) << c.op << " " << (c.args ? c.args->debug() : "-");
  EXPECT_EQ(names_in(lent(kCarol)).size(), 1u);
}

// ---- lenders ----

TEST_F(LendingMethods, LendersAreTheOnlinePeersThatAnswerStoreInfo) {
  EXPECT_EQ(wire(call("storage.lenders", std::nullopt)), sorv_test::wire(A()));

  const Bytes kOtherLuid(32, 0x12), kHostA(32, 1), kHostB(32, 2), kHostC(32, 3), kHostD(32, 4);
  const auto lends = [](uint64_t quota, uint64_t used) {
    return [quota, used](const std::string&, const CborValue&) {
      return FakeLender::answer(M({{"quota", U(quota)}, {"used", U(used)}}));
    };
  };
  FakeLender alice(kAlice, kHostA, lends(500, 20));
  // The same contact and device reached through a second local identity.
  FakeLender alice_again(kAlice, kHostA, lends(500, 20), kOtherLuid);
  FakeLender refusing(kBob, kHostB, [](const std::string&, const CborValue&) {
    return FakeLender::refuse(403, kNoGrant);
  });
  FakeLender mute(kCarol, kHostC, [](const std::string&, const CborValue&) { return FakeLender::silent(); });
  // Its deadline has passed as soon as the request is written.
  mute.client().set_clock_for_testing([] { return std::chrono::steady_clock::now() - 1h; });
  FakeLender no_quota(kCarol, kHostD, [](const std::string&, const CborValue&) {
    return FakeLender::answer(M({{"used", U(3)}, {"quota", I(-4)}}));
  });
  for (const auto* p : {&alice, &alice_again, &refusing, &mute, &no_quota}) online(p->online());

  // In the online table's order, which is its own.
  auto a = call("storage.lenders", A({T("ignored")}));
  ASSERT_TRUE(a.ok()) << a.describe();
  std::vector<std::string> entries;
  for (const auto& e : *a.value->as_array()) entries.push_back(sorv_test::wire(e));
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> want = {
      sorv_test::wire(M({{"uid", B(kAlice)}, {"hid", B(kHostA)}, {"quota", U(500)}, {"used", U(20)}})),
      sorv_test::wire(M({{"uid", B(kCarol)}, {"hid", B(kHostD)}, {"quota", U(0)}, {"used", U(3)}}))};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries, want);
  EXPECT_EQ(alice.ops().size() + alice_again.ops().size(), 1u);
  EXPECT_EQ(mute.ops(), std::vector<std::string>{kInfo});
  EXPECT_EQ(refusing.ops(), std::vector<std::string>{kInfo});
}

TEST(LenderAnswers, AreReadWhateverTheirShape) {
  struct Case {
    CborValue answer;
    StoreInfo info;
    PutStart start;
  };
  const std::vector<Case> cases = {
      {M({{"quota", U(9)}, {"used", U(4)}, {"id", U(3)}}), {9, 4}, {false, 3}},
      {M({{"exists", Bool(true)}}), {0, 0}, {true, 0}},
      {M({{"exists", U(1)}, {"id", I(-2)}}), {0, 0}, {false, 0}},
      {M({{"quota", T("9")}, {"id", T("3")}}), {0, 0}, {false, 0}},
      {A({U(1)}), {0, 0}, {false, 0}},
      {CborValue::null(), {0, 0}, {false, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_store_info(c.answer), c.info) << c.answer.debug();
    EXPECT_EQ(read_put_begin(c.answer), c.start) << c.answer.debug();
  }

  const Bytes h1(32, 1), h2(32, 2), h3(32, 3);
  auto listed = read_store_list(A({M({{"hash", B(h1)}, {"size", U(5)}, {"time", U(10)}}),
                                   M({{"hash", T("not bytes")}, {"time", U(99)}}), U(4),
                                   M({{"hash", B(h2)}, {"time", U(30)}}),
                                   M({{"hash", B(h3)}, {"size", I(-1)}, {"time", U(10)}})}));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<StoredBackup>{{h2, 0, 30}, {h1, 5, 10}, {h3, 0, 10}}));
  EXPECT_EQ(read_store_list(M()).error().text, "not an array");
  EXPECT_TRUE(read_store_list(A())->empty());
}

// ---- export refusals ----

TEST_F(LendingMethods, AnExportNeedsTheVaultAndTheBackupKey) {
  EXPECT_EQ(wire(call("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)}))), refused(409, kNotSetUp));
  MethodDeps no_vault = deps_;
  no_vault.services = std::make_shared<services::Services>();
  auto a = export_to(no_vault, kLuid, kLender, kLenderHost);
  EXPECT_EQ(a.error().code, 500);
  EXPECT_EQ(a.error().text, kNoVault);
  EXPECT_TRUE(names_in(state_.path()).empty());
}

TEST_F(LendingMethods, AnExportToAnAbsentLenderWritesTheBackupFirstAndLeavesNothing) {
  set_up_backups();
  FakeLender other_device(kLender, Bytes(32, 0x77), accepting());
  online(other_device.online());
  EXPECT_EQ(wire(call("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)}))), refused(404, kNotLending));
  EXPECT_FALSE(progress(kExportOp).empty());
  EXPECT_TRUE(progress(kUploadOp).empty());
  EXPECT_TRUE(names_in(state_.path()).empty());
}

TEST_F(LendingMethods, AFailedWriteLeavesNoPartialFile) {
  set_up_backups();
  FakeLender lender(kLender, kLenderHost, accepting());
  online(lender.online());
  env_.limit_file_size(64);
  auto a = call("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)}));
  EXPECT_EQ(a.code, 500);
  EXPECT_NE(a.message.find(std::error_code(EFBIG, std::generic_category()).message()), std::string::npos) << a.message;
  EXPECT_TRUE(names_in(state_.path()).empty());

  env_.clear_faults();
  env_.fail_rename(std::errc::io_error);
  EXPECT_EQ(wire(call("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)}))),
            refused(500, "rename: " + std::make_error_code(std::errc::io_error).message()));
  EXPECT_TRUE(names_in(state_.path()).empty());
  EXPECT_TRUE(lender.ops().empty());
}

// ---- the upload ----

class Upload : public LendingMethods {
 protected:
  fs::path prepared(size_t size) {
    const fs::path p = state_.path() / kOutgoing;
    write_file(p, content_of(size));
    return p;
  }
  base::Result<UploadOutcome> upload(const fs::path& file, const std::vector<Bytes>& recorded = {}) {
    return lending_upload_task(*transfer_, kLender, kLenderHost, file, signals_.bus.get(), recorded);
  }
  static std::vector<size_t> chunk_sizes(const FakeLender& lender) {
    std::vector<size_t> out;
    for (const auto& args : lender.args_of(kPutChunk)) out.push_back((*args.as_array())[1].as_bytes()->size());
    return out;
  }
};

TEST_F(Upload, TheFileGoesInWholeChunksThenTheEnd) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  for (const Case& c : std::vector<Case>{{524288, {524288}}, {524289, {524288, 1}}, {1048576, {524288, 524288}}}) {
    FakeLender lender(kLender, kLenderHost, accepting());
    online(lender.online());
    signals_.clear();
    const fs::path file = prepared(c.size);
    const Bytes content = read_file(file);
    auto outcome = upload(file);
    ASSERT_TRUE(outcome.ok()) << outcome.error().text;
    EXPECT_EQ(outcome->size, c.size);
    EXPECT_EQ(Bytes(outcome->hash.begin(), outcome->hash.end()), sha(content));
    EXPECT_EQ(chunk_sizes(lender), c.chunks) << c.size;
    std::vector<std::string> ops = {kInfo, kPutBegin};
    ops.insert(ops.end(), c.chunks.size(), kPutChunk);
    ops.insert(ops.end(), {kPutEnd, kList});
    EXPECT_EQ(lender.ops(), ops) << c.size;
    EXPECT_EQ(sorv_test::wire(lender.args_of(kPutBegin).at(0)), sorv_test::wire(A({B(sha(content)), U(c.size)})));
    for (const auto& args : lender.args_of(kPutChunk)) EXPECT_EQ((*args.as_array())[0].as_u64(), 7u);
    EXPECT_EQ(sorv_test::wire(lender.args_of(kPutEnd).at(0)), sorv_test::wire(A({U(7)})));
    EXPECT_FALSE(fs::exists(file));
    const auto events = progress(kUploadOp);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(sorv_test::wire(events.front()),
              sorv_test::wire(M({{"op", T("upload")}, {"phase", T("files")}, {"done", U(0)}, {"total", U(1)},
                                {"bytes", U(0)}, {"totalBytes", U(c.size)}})));
    EXPECT_EQ(sorv_test::wire(events.back()),
              sorv_test::wire(M({{"op", T("upload")}, {"phase", T("files")}, {"done", U(1)}, {"total", U(1)},
                                {"bytes", U(c.size)}, {"totalBytes", U(c.size)}})));
    transfer_->on_peer_offline(lender.online().first);
  }
}

TEST_F(Upload, WhatTheLenderAnswersDecidesTheSteps) {
  struct Case {
    std::string name;
    FakeLender::Reply begin;
    FakeLender::Reply chunk;
    std::vector<std::string> ops;
    std::string failure;  // empty: success
    uint64_t id = 0;
  };
  const std::vector<Case> cases = {
      {"held already", FakeLender::answer(M({{"exists", Bool(true)}, {"id", U(3)}})), FakeLender::answer(Bool(true)),
       {kInfo, kPutBegin, kList}, ""},
      {"no id", FakeLender::answer(M({{"size", U(1)}})), FakeLender::answer(Bool(true)),
       {kInfo, kPutBegin, kPutChunk, kPutEnd, kList}, "", 0},
      {"begin refused", FakeLender::refuse(413, kOverQuota), FakeLender::answer(Bool(true)), {kInfo, kPutBegin},
       "store.put.begin: rpc error 413: " + std::string(kOverQuota)},
      {"chunk refused", FakeLender::answer(M({{"id", U(2)}})), FakeLender::refuse(413, kMoreThanAnnounced),
       {kInfo, kPutBegin, kPutChunk}, "store.put.chunk: rpc error 413: " + std::string(kMoreThanAnnounced), 2},
  };
  for (const auto& c : cases) {
    FakeLender lender(kLender, kLenderHost, [&c](const std::string& op, const CborValue& args) {
      if (op == kPutBegin) return c.begin;
      if (op == kPutChunk) return c.chunk;
      return accepting()(op, args);
    });
    online(lender.online());
    signals_.clear();
    const fs::path file = prepared(1000);
    auto outcome = upload(file);
    EXPECT_EQ(lender.ops(), c.ops) << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name;
    if (c.failure.empty()) {
      ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().text;
      EXPECT_EQ(outcome->size, 1000u);
    } else {
      ASSERT_FALSE(outcome.ok()) << c.name;
      EXPECT_EQ(outcome.error().code, 502) << c.name;
      EXPECT_EQ(outcome.error().text, c.failure) << c.name;
    }
    for (const auto& args : lender.args_of(kPutChunk)) EXPECT_EQ((*args.as_array())[0].as_u64(), c.id) << c.name;
    if (c.name == "held already") {
      EXPECT_TRUE(progress(kUploadOp).empty());
    }
    transfer_->on_peer_offline(lender.online().first);
  }
}

TEST_F(Upload, ProgressIsPublishedAtMostEveryQuarterSecond) {
  FakeLender lender(kLender, kLenderHost, [this](const std::string& op, const CborValue& args) {
    if (op == kPutChunk) env_.advance(100ms);
    return accepting()(op, args);
  });
  online(lender.online());
  const size_t size = 20 * kUploadChunk;
  ASSERT_TRUE(upload(prepared(size)).ok());
  const auto events = progress(kUploadOp);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(field(events.front(), "bytes"), 0u);
  EXPECT_EQ(field(events.back(), "done"), 1u);
  EXPECT_EQ(field(events.back(), "bytes"), size);
  // Two seconds of chunks: at most one event per 250 ms between the first
  // and the last, each at least 250 ms of chunks after the one before.
  EXPECT_LE(events.size(), 2u + 2000 / 250);
  for (size_t i = 1; i + 1 < events.size(); ++i)
    EXPECT_GE(field(events[i], "bytes") - field(events[i - 1], "bytes"), 3 * kUploadChunk) << i;
}

// ---- pruning ----

TEST_F(Upload, OnlyThisDevicesRecordedBackupsBeyondTheTwoNewestArePruned) {
  const Bytes fresh(32, 0xf0), b1(32, 0xb1), b2(32, 0xb2), b3(32, 0xb3), b4(32, 0xb4), other(32, 0x0d),
      gone(32, 0x60);
  const auto item = [](const Bytes& h, uint64_t time) { return M({{"hash", B(h)}, {"size", U(1)}, {"time", U(time)}}); };
  const CborValue held = A({item(b4, 10), item(other, 45), item(b2, 30), item(fresh, 50), item(b1, 40), item(b3, 20)});
  const std::vector<Bytes> recorded = {b1, b2, b3, b4, gone};
  struct Case {
    std::string name;
    std::optional<Bytes> failing_delete;
    std::vector<Bytes> deleted;
  };
  for (const Case& c : std::vector<Case>{{"all answer", std::nullopt, {b3, b4}}, {"one refuses", b3, {b4}}}) {
    FakeLender lender(kLender, kLenderHost, [&](const std::string& op, const CborValue& args) {
      if (op == kDelete && c.failing_delete && *(*args.as_array())[0].as_bytes() == *c.failing_delete)
        return FakeLender::refuse(500, "store: gone wrong");
      return accepting(held)(op, args);
    });
    EXPECT_EQ(prune(lender.client(), fresh, recorded), c.deleted) << c.name;
    std::vector<std::string> asked;
    for (const auto& args : lender.args_of(kDelete)) asked.push_back(base::to_hex(*(*args.as_array())[0].as_bytes()));
    EXPECT_EQ(asked, (std::vector<std::string>{base::to_hex(b3), base::to_hex(b4)})) << c.name;
  }
  // Two or fewer recorded: nothing to delete; a failing list prunes nothing.
  FakeLender few(kLender, kLenderHost, accepting(held));
  EXPECT_TRUE(prune(few.client(), fresh, {b1, b2}).empty());
  FakeLender no_list(kLender, kLenderHost, [](const std::string&, const CborValue&) { return FakeLender::refuse(403, kNoGrant); });
  EXPECT_TRUE(prune(no_list.client(), fresh, recorded).empty());
  EXPECT_TRUE(few.args_of(kDelete).empty());
}

TEST_F(LendingMethods, AnExportUnrecordsWhatItPrunedAndKeepsTheRest) {
  set_up_backups();
  const Bytes b1(32, 0xb1), b2(32, 0xb2), b3(32, 0xb3), b4(32, 0xb4), gone(32, 0x60);
  for (const auto& h : {b1, b2, b3, b4, gone}) record(h);
  const auto item = [](const Bytes& h, uint64_t time) { return M({{"hash", B(h)}, {"time", U(time)}}); };
  FakeLender lender(kLender, kLenderHost, [&](const std::string& op, const CborValue& args) {
    if (op == kDelete && *(*args.as_array())[0].as_bytes() == b3) return FakeLender::refuse(500, "store: busy");
    return accepting(A({item(b1, 40), item(b2, 30), item(b3, 20), item(b4, 10)}))(op, args);
  });
  online(lender.online());
  auto a = call("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)}));
  ASSERT_TRUE(a.ok()) << a.describe();
  std::vector<std::string> kept;
  for (const auto& [hash, e] : recorded()) kept.push_back(hash);
  const auto new_hash = base::to_hex(*(*lender.args_of(kPutBegin).at(0).as_array())[0].as_bytes());
  std::vector<std::string> want = {base::to_hex(b1), base::to_hex(b2), base::to_hex(b3), base::to_hex(gone), new_hash};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
}

class RefusingSigner final : public store::Signer {
 public:
  base::Expected<store::Signature, std::string> sign(base::ByteView, const base::Id32&, base::ByteView) override {
    return std::string("the core is away");
  }
};

TEST_F(LendingMethods, AnUploadThatCannotBeRecordedStillSucceeds) {
  set_up_backups();
  auto states = shared_state::ensure_states(*page_.shared(), kLuid);
  ASSERT_TRUE(states.ok());
  // The store's signer refuses from the end of the upload on, so the
  // record's edit fails.
  FakeLender lender(kLender, kLenderHost, [&](const std::string& op, const CborValue& args) {
    if (op == kPutEnd) {
      page_.store().with_signer(std::make_shared<RefusingSigner>());
    }
    return accepting()(op, args);
  });
  online(lender.online());
  sorv_test::CaptureStderr err;
  auto a = call("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)}));
  ASSERT_TRUE(a.ok()) << a.describe();
  EXPECT_TRUE(a.value->get("size"));
  EXPECT_EQ(a.value->as_map()->size(), 1u);
  std::vector<std::string> record_lines;
  for (const auto& line : err.lines())
    if (line.rfind("[lending] record backup: ", 0) == 0) record_lines.push_back(line);
  EXPECT_EQ(record_lines.size(), 1u) << testing::PrintToString(err.lines());
}

// ---- whole exports to a real lender ----

TEST_F(LendingMethods, AnExportReachesTheLenderIsRecordedAndRestoresWithoutTheDamagedFile) {
  set_up_backups();
  InProcessLender lender(1ull << 30);
  online(lender.online());
  auto good = blobs_.blobs->ingest_bytes(content_of(70000, 5), "good.bin", "text/plain");
  auto damaged = blobs_.blobs->ingest_bytes(content_of(200000, 6), "damaged.bin", "text/plain");
  ASSERT_TRUE(good.ok() && damaged.ok());
  const fs::path container = blobs_.dir.path() / "files" / *blobs_.blobs->file_name(damaged->hash);
  Bytes sealed = read_file(container);
  sealed[sealed.size() / 2] ^= 0x04;
  write_file(container, sealed);

  sorv_test::CaptureStderr err;
  auto a = call("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)}));
  ASSERT_TRUE(a.ok()) << a.describe();
  const auto files = lender.files();
  ASSERT_EQ(files.size(), 1u);
  const Bytes stored = read_file(lender.folder() / files[0]);
  EXPECT_EQ(base::to_hex(sha(stored)), files[0]);
  EXPECT_EQ(sorv_test::wire(*a.value),
            sorv_test::wire(M({{"size", U(stored.size())}, {"leftOut", A({T(damaged->hash)})}})));
  EXPECT_TRUE(names_in(state_.path()).empty());

  const auto records = recorded();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records.at(files[0]);
  EXPECT_EQ(r.hid, kHid);
  EXPECT_EQ(r.lender, kLender);
  EXPECT_EQ(r.lender_host, kLenderHost);
  EXPECT_EQ(r.size, stored.size());
  EXPECT_EQ(r.time, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              env_.wall_now().time_since_epoch())
                                              .count()));

  // Into a new store and blob folder, with the same words.
  const fs::path copy = state_.path() / "copy.sbk";
  write_file(copy, stored);
  PageStore other;
  BlobFolder other_blobs;
  auto vault = sorv_test::test_vault(state_.path() / "other-vault", kAppName);
  auto files_done = std::make_shared<std::promise<void>>();
  auto restored = backup_endpoints::restore_backup(
      copy.string(), kek::Entropy(), kAppName, other.services()->store, vault, other.bus(),
      std::make_shared<blobstore::BlobBackupFileStore>(other_blobs.blobs), [files_done] { files_done->set_value(); });
  ASSERT_TRUE(restored.ok()) << restored.error().text;
  ASSERT_EQ(files_done->get_future().wait_for(sorv_test::scaled(30s)), std::future_status::ready);
  EXPECT_TRUE(other_blobs.blobs->has(good->hash));
  EXPECT_FALSE(other_blobs.blobs->has(damaged->hash));
}

TEST_F(LendingMethods, TwoExportsRunOneAfterTheOther) {
  set_up_backups();
  InProcessLender lender(1ull << 30);
  online(lender.online());
  ASSERT_TRUE(blobs_.blobs->ingest_bytes(content_of(3000, 1), "a.bin", "text/plain").ok());
  // Whether an answer had come when the second export's writer began.
  std::mutex m;
  int uploads_ended = 0;
  std::optional<bool> answered_before_second;
  uint64_t first = 0, second = 0;
  signals_.bus->add_listener([&](const std::string& name, const CborValue::Array& args) {
    if (name != "backup.progress" || args.empty()) return;
    std::lock_guard lk(m);
    const std::string op = *args[0].get("op")->as_text();
    if (op == kUploadOp && field(args[0], "done") == 1) ++uploads_ended;
    if (op == kExportOp && uploads_ended == 1 && !answered_before_second)
      answered_before_second = server_.frame_count(first) + server_.frame_count(second) > 0;
  });
  {
    std::lock_guard lk(m);
    first = server_.send("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)}));
    second = server_.send("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)}));
  }
  const auto a = server_.answer(first);
  const auto b = server_.answer(second);
  ASSERT_TRUE(a.ok()) << a.describe();
  ASSERT_TRUE(b.ok()) << b.describe();
  EXPECT_EQ(answered_before_second, std::optional<bool>(true));
  EXPECT_EQ(lender.files().size(), 2u);
}

}  // namespace
}  // namespace lending
