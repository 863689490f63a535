// The page's lending methods over a real store, a temporary state folder
// and the test environment: grants written into this device's `hostState`,
// lenders found among online peers that are either scripted (their answers
// written per method by the test) or a real lender (the store methods on a
// server of their own, in this process), and backups written and uploaded
// to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "app_state/entries.hpp"
#include "app_state/genesis.hpp"
#include "app_state/settings.hpp"
#include "base/hex.hpp"
#include "blobstore/backup_file_store.hpp"
#include "lending/methods.hpp"
#include "lending/store_methods.hpp"
#include "page_store.hpp"
#include "quorin-config/config.hpp"
#include "shared_state/ensure.hpp"
#include "sorv-app-base/backup_endpoints.hpp"
#include "sorv-keyslots/kek.hpp"
#include "sorv-backup/app_backup.hpp"
#include "sorv-sdk/backup.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/deadlines.hpp"
#include "sorv-testing/login_fixtures.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/test_env.hpp"
#include "transfer_support.hpp"

namespace lending {
namespace lending_methods_test {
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

// The top of the quota range. Bob's grant uses it to show that a 64-bit quota is stored and listed
// unchanged, without narrowing or a sign.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// This user and this device.
const Bytes kLuid(32, 0x11), kHid(32, 0x22);
// Contacts.
const Bytes kAlice(32, 0xa1), kBob(32, 0xb0), kCarol(32, 0xc0);
// The lender of the export tests and its device.
const Bytes kLender(32, 0x4c), kLenderHost(32, 0x4d);

// Copies the digest into `Bytes`, the type in which hashes travel in method arguments and answers,
// so it can be compared with them directly or turned into a file name with `to_hex`.
Bytes sha(base::ByteView b) {
  auto d = base::sha256(b);
  return Bytes(d.begin(), d.end());
}
// Creates the parent folders first, so a test can plant a file in a contact's folder that no
// method has made yet. Binary mode keeps the bytes, and with them the hash that names the file,
// unchanged on any platform.
void write_file(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// A missing file reads as empty bytes, because the iterator over a stream that failed to open is
// at its end from the start.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// A missing folder gives an empty list instead of an exception, since both the iterator and its
// increment report through `ec`. Tests use this to say "nothing was left here". The names are
// sorted because a directory is walked in no specified order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// `luid` is the near side of the connection, `ruid` and `rhid` the far user and device. The same
// helper describes both ends: a lender seen from here has `ruid` set to the lender, while the
// lender's own server gets `kLuid` as `ruid`. The session id is the same for all, so peers in
// these tests differ by users and device alone.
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

// The frame that settles request `id`. For a plain request it carries the result; for a stream it
// is the closing frame, sent with null data after the pieces.
CborValue ack(uint64_t id, CborValue data) {
  return CborValue::map({{CborValue::text("ack"), CborValue::uinteger(id)}, {CborValue::text("data"), std::move(data)}});
}

// A lender whose answers the test writes: `script` gets each request's
// method and arguments and returns the data to acknowledge, an error frame
// made with `refuse`, or nothing (the request is never answered).
class FakeLender {
 public:
  // The fields combine into the cases a script can play: nothing set is silence, `data` alone a
  // plain answer, `pieces` alone a stream left open, `pieces` with `data` a finished stream, and
  // `pieces` with `error` a stream that breaks off midway.
  struct Reply {
    std::optional<CborValue> data;
    std::optional<std::pair<int64_t, std::string>> error;
    // A stream's data frames, sent before the answer or error (none: the
    // stream stays open after them).
    std::vector<CborValue> pieces;
  };
  using Script = std::function<Reply(const std::string& op, const CborValue& args)>;
  static Reply answer(CborValue data) { return Reply{std::move(data), std::nullopt, {}}; }
  static Reply refuse(int64_t code, std::string msg) { return Reply{std::nullopt, std::make_pair(code, std::move(msg)), {}}; }
  static Reply silent() { return Reply{}; }
  // Data frames, then a final frame unless `open`.
  static Reply streamed(std::vector<CborValue> pieces, bool open = false) {
    Reply r;
    r.pieces = std::move(pieces);
    // The null becomes the closing acknowledgement after the pieces. Without it the request stays
    // open, and the test can go on with `stream_more` or put an error in the reply itself.
    if (!open) r.data = CborValue::null();
    return r;
  }

  // The client's frame writer plays the lender: it records the frame, runs the script and
  // dispatches the reply before the write returns. A scripted answer, with all its pieces, is
  // therefore already there when the caller starts to wait, and no network or extra thread is
  // involved.
  FakeLender(const Bytes& ruid, const Bytes& rhid, Script script, const Bytes& luid = kLuid)
      : peer_(peer_of(luid, ruid, rhid)), state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    // The state owns the client and the client owns this writer, so a shared pointer captured here
    // would close a cycle and neither would ever be freed. Once the lender is gone, `lock` fails
    // and frames are dropped.
    std::weak_ptr<State> weak = state_;
    state_->client = std::make_shared<sdk::RpcClient>(sdk::make_frame_writer([weak](const CborValue& frame) {
      auto s = weak.lock();
      if (!s) return sdk::ClientStatus{};
      if (!frame.get("op")) {
        // The client's {end: id} when it drops a stream.
        if (frame.get("end")) {
          // Stored under the made-up method name "end", in the same list as the requests, so `ops`
          // shows when the client gave up a stream relative to what it asked. It gets no reply and
          // does not go to the script.
          std::lock_guard lk(s->lock);
          s->requests.emplace_back("end", *frame.get("end"));
        }
        return sdk::ClientStatus{};
      }
      const uint64_t id = frame.get("id")->as_u64().value_or(0);
      const std::string op = *frame.get("op")->as_text();
      const CborValue args = frame.get("args") ? *frame.get("args") : CborValue::array();
      {
        // The lock covers the recording alone. It must be released before the script and the
        // replies run: scripts take locks of their own, and if a reply made the client write again
        // on this thread, the mutex, which is not recursive, would be locked twice.
        std::lock_guard lk(s->lock);
        s->requests.emplace_back(op, args);
        // The id is noted before the script runs. A script may wake the test thread, which then
        // calls `answer_request` for this very request and must find its id here.
        s->ids[op].push_back(id);
        s->last_id[op] = id;
      }
      Reply r = s->script(op, args);
      // Pieces go out before the answer or the error, since either of those closes the request and
      // later frames would have no open stream to belong to.
      for (auto& piece : r.pieces) s->client->dispatch_reply(transfer::testing::sig(id, std::move(piece)));
      if (r.data) s->client->dispatch_reply(ack(id, std::move(*r.data)));
      if (r.error) s->client->dispatch_reply(transfer::testing::err(id, r.error->first, r.error->second));
      return sdk::ClientStatus{};
    }));
  }

  transfer::OnlinePeer online() const { return {peer_, *state_->client}; }
  const sdk::RpcClient& client() const { return *state_->client; }
  // The methods asked, in order.
  std::vector<std::string> ops() const {
    // Requests are recorded on whichever thread writes the frame, often a runtime or `std::async`
    // thread, so the list is copied under the lock and returned by value.
    std::lock_guard lk(state_->lock);
    std::vector<std::string> out;
    for (const auto& [op, args] : state_->requests) out.push_back(op);
    return out;
  }
  // One more frame on the stream that the last `op` request left open: a
  // piece, or with none the final frame.
  void stream_more(const std::string& op, std::optional<CborValue> piece) {
    uint64_t id = 0;
    {
      // Takes the id under the lock and dispatches after releasing it, as the writer does. `at`
      // throws if `op` was never asked, so the test must first know that the request has arrived,
      // for example from a progress report.
      std::lock_guard lk(state_->lock);
      id = state_->last_id.at(op);
    }
    state_->client->dispatch_reply(piece ? transfer::testing::sig(id, std::move(*piece)) : ack(id, CborValue::null()));
  }
  // Answers the `n`th request of `op` (from 0) with `data`.
  void answer_request(const std::string& op, size_t n, CborValue data) {
    uint64_t id = 0;
    {
      std::lock_guard lk(state_->lock);
      // `n` counts requests of this method only, in order of arrival. `at` throws when the `n`th
      // has not come yet, so callers first wait until enough requests are recorded.
      id = state_->ids.at(op).at(n);
    }
    state_->client->dispatch_reply(ack(id, std::move(data)));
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
  // Shared by the lender object and the client's writer. `requests` keeps everything in order of
  // arrival, `ids` the request ids by method for answers given later, and `last_id` just the
  // newest of each method, which is the stream that `stream_more` continues.
  struct State {
    std::mutex lock;
    Script script;
    std::shared_ptr<sdk::RpcClient> client;
    std::vector<std::pair<std::string, CborValue>> requests;
    std::map<std::string, uint64_t> last_id;
    std::map<std::string, std::vector<uint64_t>> ids;  // of every request, by op
  };
  sdk::Peer peer_;
  std::shared_ptr<State> state_;
};

// A lender that takes every upload: each begin gets id 7, store.list
// answers `held`.
FakeLender::Script accepting(CborValue held = A()) {
  // `held` is captured by value, so the script can outlive the argument. The quota of 2^40 bytes
  // with none used leaves room for every upload here. Methods not named, such as chunk, end and
  // delete, are acknowledged with true.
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
  // Wires a client straight to a server: a frame the client writes is handled by the server at
  // once, and the server's replies go back into the client through the sink. Uploads and streams
  // thus run the real store methods over real files, with the transport alone replaced.
  explicit InProcessLender(uint64_t quota) : state_(std::make_shared<State>()) {
    services::Services services;
    services.state_dir = dir_.path();
    StoreDeps deps;
    deps.store = remove_partial_uploads(services, std::make_shared<backend::SharedState>());
    // From the lender's side the roles swap: the lender is the local user and this test's user and
    // device are the remote ones. The session id is ignored because a single peer ever connects.
    deps.peers = [](uint64_t) -> std::optional<sdk::Peer> { return peer_of(kLender, kLuid, kHid); };
    deps.runtime = &runtime_;
    // The table holds one grant, keyed by the user id in hex, the same text that names the user's
    // folder in `folder()`. The argument is ignored, so the quota holds whichever local user is
    // asked about.
    deps.grants = [quota](base::ByteView) -> base::Result<GrantTable> {
      return GrantTable{{base::to_hex(kLuid), quota}};
    };
    register_store_methods(state_->server, deps);
    // One session is opened up front and passed with each frame, so the server sees begin, chunks
    // and end as coming from one connection.
    const uint64_t session = state_->server.open_session();
    std::weak_ptr<State> weak = state_;
    state_->client = std::make_shared<sdk::RpcClient>(sdk::make_frame_writer([weak, session](const CborValue& frame) {
      auto s = weak.lock();
      if (!s) return sdk::ClientStatus{};
      // The sink may be kept beyond this call, for instance by a stream that is still sending, so
      // it holds the state weakly too. A shared pointer would keep the server and client alive
      // from within themselves.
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
  // The order of these members matters: they are destroyed from the last to the first, so the
  // server and client go before the runtime that the store methods point to, and the temporary
  // folder goes last, when nothing writes into it any more.
  sorv_test::TempDir dir_;
  base::Runtime runtime_{base::Runtime::Options{2}};
  std::shared_ptr<State> state_;
};

// Sets up the lending methods as the page reaches them: calls go through a page server, state
// lives in a real store, and lenders are whatever a test puts online. Tests that need a single
// step use `deps_` or `transfer_` directly instead of calling a method.
class LendingMethods : public ::testing::Test {
 protected:
  LendingMethods() {
    // The clock stands still until a test advances it. That makes a recorded time comparable to
    // the millisecond and lets the tests on progress and on waiting place events exactly around a
    // limit.
    env_.use_fake_clock();
    // Makes `kHid` this device. Records written by an export carry it, and `backup.list` uses it
    // to tell this device's records from another's.
    page_.shared()->host_get = [] { return base::Result<CborValue>(M({{"hid", B(kHid)}})); };
    services_->store = page_.services()->store;
    services_->persistence = page_.services()->persistence;
    services_->state_dir = state_.path();
    // The vault has a folder of its own. `state_` then holds just what the lending methods write,
    // and a test can expect it to be empty after an export, whether that succeeded or failed.
    services_->secrets = sorv_test::test_vault(vault_.path(), std::string(quorin::config::product_name));
    deps_.services = services_;
    deps_.bus = signals_.bus;
    deps_.blobs = blobs_.blobs;
    deps_.lent = remove_partial_uploads(*services_, page_.shared());
    deps_.transfer = transfer_;
    deps_.runtime = &runtime_;
    // Runs when a restore has finished its files. Counting the runs gives tests something to wait
    // for, because a restore answers the page before that work is over.
    deps_.after_restore = [this] { restored_files(); };
    deps_.frame_wait = sorv_test::scaled(10s);
    register_methods(server_.server(), deps_);
  }

  PageAnswer call(const std::string& op, std::optional<CborValue> args) { return server_.call(op, std::move(args)); }
  // Turns an answer into one comparable string: the encoded value on success, or the code and
  // message on failure. A refusal built with `refused(404, kNotLending)` compares in the same
  // form, so one `EXPECT_EQ` covers both outcomes and a mismatch prints the actual error.
  static std::string wire(const PageAnswer& a) {
    return a.ok() ? sorv_test::wire(*a.value) : std::to_string(a.code) + " " + a.message;
  }
  static std::string refused(int code, const std::string& msg) { return std::to_string(code) + " " + msg; }
  static std::string ok_true() { return sorv_test::wire(Bool(true)); }

  fs::path lent(const Bytes& uid) const { return state_.path() / kLentFolder / base::to_hex(uid); }
  // A stored file of `size` bytes in the contact's folder.
  void holds(const Bytes& uid, size_t size) {
    // The file is named by the hash of its content, like the files a real lender stores, and it
    // counts towards the contact's `used` with its size.
    const Bytes content = content_of(size);
    write_file(lent(uid) / base::to_hex(sha(content)), content);
  }
  void set_up_backups() {
    // Gives the vault the backup key of the default entropy, so `phrase_of(kek::Entropy())` spells
    // the words that open backups made here. Without this call an export is refused with
    // `kNotSetUp`.
    ASSERT_TRUE(backup::finish_setup(*services_->secrets, quorin::config::product_name, kek::Entropy()));
  }
  void online(const transfer::OnlinePeer& p) { transfer_->on_peer_online(p.first, p.second); }

  // The backups this device recorded, by hash.
  std::map<std::string, shared_state::HostBackupEntry> recorded() {
    // Keyed by the hash in hex, so iterating gives the hashes in sorted order and tests can
    // compare them with a sorted list. If the states cannot be read, the test is marked failed and
    // an empty map is returned.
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
    // Writes the fields that tie a backup to its lender and leaves out size and time. Pruning
    // therefore has to take the age from the lender's list and not from this record.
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
  // The key must be present. A value that is not an unsigned integer becomes the largest number,
  // which matches none of the sizes or counts the tests expect.
  static uint64_t field(const CborValue& m, const char* key) { return m.get(key)->as_u64().value_or(~0ull); }

  // What the restores' clean-up action runs, in place of the attachment
  // scan: counts the runs and wakes the waiters.
  void restored_files() {
    std::lock_guard lk(scan_lock_);
    ++scans_;
    scan_cv_.notify_all();
  }
  bool scans_reach(int n) {
    // Waits for at least `n` runs since the test began; the count is not reset. It returns false
    // after the scaled 30 seconds, so a file pass that never ends fails the test instead of
    // hanging it.
    std::unique_lock lk(scan_lock_);
    return scan_cv_.wait_for(lk, sorv_test::scaled(30s), [&] { return scans_ >= n; });
  }
  // These come before the runtime, so they are destroyed after it and a clean-up still running on
  // one of its threads finds them alive.
  std::mutex scan_lock_;
  std::condition_variable scan_cv_;
  int scans_ = 0;

  // The environment is put in use before any member below is built, and stays so until they are
  // all destroyed, so the store, folders and services see the test clock and faults for their
  // whole life. `server_` is last and goes first, before the runtime and the dependencies its
  // methods use.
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
  // A second grant to the same contact replaces the quota and does not add to it: after 1000 and
  // then 2000 the list below shows 2000. The extra argument is ignored and not refused.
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
  // Ten bytes without any grant, as remain after a revocation. The list is the union of grants and
  // folders, so Carol appears with quota 0 and used 10.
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
  // Planted so the last check can show that none of the refused calls deleted anything, above all
  // the removal with an empty uid.
  holds(kCarol, 10);
  const std::string bad_key = std::string(" is not a valid key or id (use A-Z a-z 0-9 _ -)");
  struct Case {
    std::string op;
    std::optional<CborValue> args;
    std::string want;
  };
  // Covers missing arguments, too few of them and wrong types. A quota of -1 or the text "5" is
  // refused like a missing one and not converted, since -1 read as unsigned would be a grant
  // without a practical limit.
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
  // The method takes no arguments, so absent ones are accepted here and superfluous ones further
  // down. With nobody online the answer is an empty list and not an error.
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
  // Answers, but with a refusal: it is asked once and left out of the list, and its error does not
  // fail the whole call.
  FakeLender refusing(kBob, kHostB, [](const std::string&, const CborValue&) {
    return FakeLender::refuse(403, kNoGrant);
  });
  FakeLender mute(kCarol, kHostC, [](const std::string&, const CborValue&) { return FakeLender::silent(); });
  // Its deadline has passed as soon as the request is written.
  mute.client().set_clock_for_testing([] { return std::chrono::steady_clock::now() - 1h; });
  // Answering `store.info` is what makes a peer a lender, not the content of the answer. The
  // negative quota is read as 0, and the lender is still listed with quota 0 and used 3.
  FakeLender no_quota(kCarol, kHostD, [](const std::string&, const CborValue&) {
    return FakeLender::answer(M({{"used", U(3)}, {"quota", I(-4)}}));
  });
  for (const auto* p : {&alice, &alice_again, &refusing, &mute, &no_quota}) online(p->online());

  // In the online table's order, which is its own.
  auto a = call("storage.lenders", A({T("ignored")}));
  ASSERT_TRUE(a.ok()) << a.describe();
  std::vector<std::string> entries;
  for (const auto& e : *a.value->as_array()) entries.push_back(sorv_test::wire(e));
  // Entries are compared as encoded strings, sorted on both sides, so the check holds for any
  // order of the online table.
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> want = {
      sorv_test::wire(M({{"uid", B(kAlice)}, {"hid", B(kHostA)}, {"quota", U(500)}, {"used", U(20)}})),
      sorv_test::wire(M({{"uid", B(kCarol)}, {"hid", B(kHostD)}, {"quota", U(0)}, {"used", U(3)}}))};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries, want);
  // Both clients lead to the same user and device, so one request in total is enough. The sum is
  // checked because either of the two may be the one that is asked.
  EXPECT_EQ(alice.ops().size() + alice_again.ops().size(), 1u);
  EXPECT_EQ(mute.ops(), std::vector<std::string>{kInfo});
  EXPECT_EQ(refusing.ops(), std::vector<std::string>{kInfo});
}

// A lender is another program and may answer anything. The readers turn a missing or wrongly typed
// field into 0 or false instead of failing, so an odd answer cannot stop the caller.
TEST(LenderAnswers, AreReadWhateverTheirShape) {
  struct Case {
    CborValue answer;
    StoreInfo info;
    PutStart start;
  };
  // Each answer goes through both readers, which ignore the other's keys. `exists` counts only as
  // a real boolean: the number 1 reads as false. The id -2 and the text "3" both read as 0.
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
  // Two elements are dropped because they have no hash in bytes: the one with time 99 and the bare
  // number. The rest come newest first: h2 with time 30, then h1 and h3, which both have time 10
  // and keep their order. A missing or negative size reads as 0.
  auto listed = read_store_list(A({M({{"hash", B(h1)}, {"size", U(5)}, {"time", U(10)}}),
                                   M({{"hash", T("not bytes")}, {"time", U(99)}}), U(4),
                                   M({{"hash", B(h2)}, {"time", U(30)}}),
                                   M({{"hash", B(h3)}, {"size", I(-1)}, {"time", U(10)}})}));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<StoredBackup>{{h2, 0, 30}, {h1, 5, 10}, {h3, 0, 10}}));
  // An answer that is no array is an error, while an empty array is a valid list of nothing.
  // Callers need the difference to tell a failing lender from one that holds no backups.
  EXPECT_EQ(read_store_list(M()).error().text, "not an array");
  EXPECT_TRUE(read_store_list(A())->empty());
}

// ---- export refusals ----

TEST_F(LendingMethods, AnExportNeedsTheVaultAndTheBackupKey) {
  // The vault exists but holds no backup key yet, which the page can put right, hence 409. A
  // device without any vault, checked next by calling `export_to` directly, is an internal error,
  // 500.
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
  // The right user on the wrong device. A lender is matched by user and host together, so this
  // peer must not receive the backup.
  FakeLender other_device(kLender, Bytes(32, 0x77), accepting());
  online(other_device.online());
  EXPECT_EQ(wire(call("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)}))), refused(404, kNotLending));
  // Progress of the writing exists while none of the upload does, which shows that the lender is
  // looked up after the backup is written. The finished file must then be deleted again.
  EXPECT_FALSE(progress(kExportOp).empty());
  EXPECT_TRUE(progress(kUploadOp).empty());
  EXPECT_TRUE(names_in(state_.path()).empty());
}

TEST_F(LendingMethods, AFailedWriteLeavesNoPartialFile) {
  set_up_backups();
  FakeLender lender(kLender, kLenderHost, accepting());
  online(lender.online());
  // A backup is longer than 64 bytes, so the write fails partway with the system's "file too
  // large" error. The lender is online, so the failure can only come from the writing.
  env_.limit_file_size(64);
  auto a = call("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)}));
  EXPECT_EQ(a.code, 500);
  EXPECT_NE(a.message.find(std::error_code(EFBIG, std::generic_category()).message()), std::string::npos) << a.message;
  EXPECT_TRUE(names_in(state_.path()).empty());

  env_.clear_faults();
  // Here the backup is written in full and the step that moves it into place fails. The file limit
  // has to be cleared first, or the write would fail before it got to the rename.
  env_.fail_rename(std::errc::io_error);
  EXPECT_EQ(wire(call("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)}))),
            refused(500, "rename: " + std::make_error_code(std::errc::io_error).message()));
  EXPECT_TRUE(names_in(state_.path()).empty());
  EXPECT_TRUE(lender.ops().empty());
}

// ---- the upload ----

class Upload : public LendingMethods {
 protected:
  // Puts a file where an export leaves its finished backup. The upload deletes the file whether it
  // succeeds or fails, so each case has to prepare a new one.
  fs::path prepared(size_t size) {
    const fs::path p = state_.path() / kOutgoing;
    write_file(p, content_of(size));
    return p;
  }
  // Runs the upload step alone, without writing a backup first or recording it afterwards. With no
  // recorded hashes the lender is still asked for its list, but nothing is pruned.
  base::Result<UploadOutcome> upload(const fs::path& file, const std::vector<Bytes>& recorded = {}) {
    return lending_upload_task(*transfer_, kLender, kLenderHost, file, signals_.bus.get(), recorded);
  }
  // The arguments of a chunk are the upload id and then the bytes; only the lengths of the latter
  // are kept.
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
  // The edges of the chunk size, 524288 bytes: exactly one chunk, one byte more, and exactly two.
  // 524289 bytes become 524288 and 1, while 1048576 become two whole chunks with no empty one
  // after them.
  for (const Case& c : std::vector<Case>{{524288, {524288}}, {524289, {524288, 1}}, {1048576, {524288, 524288}}}) {
    FakeLender lender(kLender, kLenderHost, accepting());
    online(lender.online());
    signals_.clear();
    const fs::path file = prepared(c.size);
    // Read before the upload, which deletes the file.
    const Bytes content = read_file(file);
    auto outcome = upload(file);
    ASSERT_TRUE(outcome.ok()) << outcome.error().text;
    EXPECT_EQ(outcome->size, c.size);
    EXPECT_EQ(Bytes(outcome->hash.begin(), outcome->hash.end()), sha(content));
    EXPECT_EQ(chunk_sizes(lender), c.chunks) << c.size;
    // The expected conversation: info, begin, one request for each chunk, end, and last the list
    // that pruning looks at. For 524289 bytes that makes six requests.
    std::vector<std::string> ops = {kInfo, kPutBegin};
    ops.insert(ops.end(), c.chunks.size(), kPutChunk);
    ops.insert(ops.end(), {kPutEnd, kList});
    EXPECT_EQ(lender.ops(), ops) << c.size;
    // The lender learns the hash and the full size before any content, so it can refuse for lack
    // of space or say that it already holds the file.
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
    // The next case puts another lender online with the same user and device, so this one has to
    // leave the online table first.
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
  // `exists` outweighs the id 3 sent with it: no chunk and no end follow. An answer without an id
  // counts as id 0 and the upload goes ahead. A refused begin or chunk stops the conversation
  // there, without an end or a list, and becomes a 502 that names the method which failed.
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
    // 1000 bytes fit into one chunk, so the expected lists hold a single chunk request.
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
    // Compares the id in the chunks with the one begin gave. Where no chunk is sent, as with a
    // held backup or a refused begin, there is nothing to compare and the loop is empty.
    for (const auto& args : lender.args_of(kPutChunk)) EXPECT_EQ((*args.as_array())[0].as_u64(), c.id) << c.name;
    if (c.name == "held already") {
      EXPECT_TRUE(progress(kUploadOp).empty());
    }
    transfer_->on_peer_offline(lender.online().first);
  }
}

TEST_F(Upload, AWindowOfChunksIsOnItsWayAtOnceAndNoMore) {
  std::mutex m;
  std::condition_variable arrived;
  size_t chunks = 0;
  FakeLender lender(kLender, kLenderHost, [&](const std::string& op, const CborValue& args) {
    if (op != kPutChunk) return accepting()(op, args);
    {
      // The chunks are counted under the lock because the upload thread writes them while the test
      // thread waits. Since the script returns silence, a chunk stays unanswered until the test
      // answers it.
      std::lock_guard lk(m);
      ++chunks;
    }
    arrived.notify_all();
    return FakeLender::silent();  // answered by the test, in order
  });
  online(lender.online());
  // Three more than the window, so the upload starts with a full window, sends three more chunks
  // one by one, and then only waits. With a window of 4, the counts expected before each answer
  // would be 4, 5, 6, 7, 7, 7 and 7.
  const size_t total = kUploadWindow + 3;
  const fs::path file = prepared(total * kUploadChunk);
  // The upload blocks until its chunks are answered, and this thread gives the answers, so it
  // needs a thread of its own.
  std::future<base::Result<UploadOutcome>> outcome = std::async(std::launch::async, [&] { return upload(file); });
  for (size_t answered = 0; answered < total; ++answered) {
    // Each answer lets exactly one more chunk go, until all have gone.
    const size_t want = std::min(total, answered + kUploadWindow);
    std::unique_lock lk(m);
    const bool reached = arrived.wait_for(lk, sorv_test::scaled(10s), [&] { return chunks >= want; });
    EXPECT_TRUE(reached) << answered;
    EXPECT_EQ(chunks, want) << answered;
    // The lock is given up before answering. The answer lets the upload send its next chunk, and
    // the script that receives it takes the same mutex.
    lk.unlock();
    if (!reached) break;
    // The end must not go out while a chunk is unanswered, or the lender would be asked to close a
    // file of which it may still refuse a part.
    EXPECT_TRUE(lender.args_of(kPutEnd).empty()) << "the end before the answer of chunk " << answered;
    lender.answer_request(kPutChunk, answered, Bool(true));
  }
  auto result = outcome.get();
  ASSERT_TRUE(result.ok()) << result.error().text;
  std::vector<std::string> ops = {kInfo, kPutBegin};
  ops.insert(ops.end(), total, kPutChunk);
  ops.insert(ops.end(), {kPutEnd, kList});
  EXPECT_EQ(lender.ops(), ops);
  EXPECT_EQ(chunk_sizes(lender), std::vector<size_t>(total, kUploadChunk));
}

TEST_F(Upload, ProgressIsPublishedAtMostEveryQuarterSecond) {
  FakeLender lender(kLender, kLenderHost, [this](const std::string& op, const CborValue& args) {
    // Each chunk takes 100 ms on the test clock, so the 20 chunks take two seconds whatever the
    // real speed of the machine.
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
  // Two chunks move the clock by 200 ms, less than the interval, so an event can follow the one
  // before it after three chunks at the earliest. The last event is left out of the loop because
  // it marks the end and may come sooner.
  for (size_t i = 1; i + 1 < events.size(); ++i)
    EXPECT_GE(field(events[i], "bytes") - field(events[i - 1], "bytes"), 3 * kUploadChunk) << i;
}

// ---- pruning ----

TEST_F(Upload, OnlyThisDevicesRecordedBackupsBeyondTheTwoNewestArePruned) {
  const Bytes fresh(32, 0xf0), b1(32, 0xb1), b2(32, 0xb2), b3(32, 0xb3), b4(32, 0xb4), other(32, 0x0d),
      gone(32, 0x60);
  const auto item = [](const Bytes& h, uint64_t time) { return M({{"hash", B(h)}, {"size", U(1)}, {"time", U(time)}}); };
  // Listed out of order, so the result must come from the times. By age they are fresh 50, other
  // 45, b1 40, b2 30, b3 20 and b4 10. The fresh one is set aside, `other` was not recorded by
  // this device, b1 and b2 are the two kept, and b3 and b4 go.
  const CborValue held = A({item(b4, 10), item(other, 45), item(b2, 30), item(fresh, 50), item(b1, 40), item(b3, 20)});
  // `gone` is recorded but no longer held, so no deletion is asked for it.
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
    // The result names the backups the lender confirmed as deleted. When b3 is refused, b4 is
    // still asked for, and b4 alone comes back.
    EXPECT_EQ(prune(lender.client(), fresh, recorded), c.deleted) << c.name;
    std::vector<std::string> asked;
    for (const auto& args : lender.args_of(kDelete)) asked.push_back(base::to_hex(*(*args.as_array())[0].as_bytes()));
    EXPECT_EQ(asked, (std::vector<std::string>{base::to_hex(b3), base::to_hex(b4)})) << c.name;
  }
  // Two or fewer recorded: nothing to delete; a failing list prunes nothing.
  FakeLender few(kLender, kLenderHost, accepting(held));
  EXPECT_TRUE(prune(few.client(), fresh, {b1, b2}).empty());
  FakeLender no_list(kLender, kLenderHost, [](const std::string&, const CborValue&) { return FakeLender::refuse(403, kNoGrant); });
  // Without the lender's list there is no telling which backups are older, so nothing is deleted.
  EXPECT_TRUE(prune(no_list.client(), fresh, recorded).empty());
  EXPECT_TRUE(few.args_of(kDelete).empty());
}

TEST_F(LendingMethods, AnExportUnrecordsWhatItPrunedAndKeepsTheRest) {
  set_up_backups();
  const Bytes b1(32, 0xb1), b2(32, 0xb2), b3(32, 0xb3), b4(32, 0xb4), gone(32, 0x60);
  // Five earlier exports, one of which the lender no longer lists. After the new export only b4
  // loses its record: b1 and b2 are the two newest, the deletion of b3 is refused, and `gone` was
  // not pruned by this export.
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
  // The new backup's hash is not known beforehand, so it is taken from what the export announced
  // to the lender.
  const auto new_hash = base::to_hex(*(*lender.args_of(kPutBegin).at(0).as_array())[0].as_bytes());
  std::vector<std::string> want = {base::to_hex(b1), base::to_hex(b2), base::to_hex(b3), base::to_hex(gone), new_hash};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
}

// Fails every signature, so an edit that has to be signed cannot be stored. The returned string is
// the error side of the result.
class RefusingSigner final : public store::Signer {
 public:
  base::Expected<store::Signature, std::string> sign(base::ByteView, const base::Id32&, base::ByteView) override {
    return std::string("the core is away");
  }
};

TEST_F(LendingMethods, AnUploadThatCannotBeRecordedStillSucceeds) {
  set_up_backups();
  // The states are set up while signing still works, so the failure the test provokes comes from
  // the edit after the upload.
  auto states = shared_state::ensure_states(*page_.shared(), kLuid);
  ASSERT_TRUE(states.ok());
  // The store's signer refuses from the end of the upload on, so the
  // record's edit fails.
  FakeLender lender(kLender, kLenderHost, [&](const std::string& op, const CborValue& args) {
    if (op == kPutEnd) {
      // The swap happens when the lender receives the end. The backup is written and sent by then,
      // and what remains is to record it.
      page_.store().with_signer(std::make_shared<RefusingSigner>());
    }
    return accepting()(op, args);
  });
  online(lender.online());
  sorv_test::CaptureStderr err;
  auto a = call("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)}));
  ASSERT_TRUE(a.ok()) << a.describe();
  EXPECT_TRUE(a.value->get("size"));
  // Size is the only field of the answer: the page is not told that the record is missing. The
  // failure goes to standard error instead, as exactly one line.
  EXPECT_EQ(a.value->as_map()->size(), 1u);
  std::vector<std::string> record_lines;
  // Picks out the line in question, since other parts may write to standard error during the
  // export as well.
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
  // Flips one bit in the middle of the stored file, so its content can no longer be read back. The
  // export must go on without it and name its hash in `leftOut`.
  sealed[sealed.size() / 2] ^= 0x04;
  write_file(container, sealed);

  sorv_test::CaptureStderr err;
  auto a = call("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)}));
  ASSERT_TRUE(a.ok()) << a.describe();
  const auto files = lender.files();
  ASSERT_EQ(files.size(), 1u);
  const Bytes stored = read_file(lender.folder() / files[0]);
  // The lender names a file by the hash of what it received, so an equal hash shows that every
  // byte arrived and that the name can later be used to ask for it.
  EXPECT_EQ(base::to_hex(sha(stored)), files[0]);
  EXPECT_EQ(sorv_test::wire(*a.value),
            sorv_test::wire(M({{"size", U(stored.size())}, {"leftOut", A({T(damaged->hash)})}})));
  EXPECT_TRUE(names_in(state_.path()).empty());

  const auto records = recorded();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records.at(files[0]);
  // The record ties the backup to this device and to the lender's user and host, which are the
  // values a later restore or pruning looks it up by. The time is the test clock's, in
  // milliseconds, and can be compared exactly because that clock stands still.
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
  auto vault = sorv_test::test_vault(state_.path() / "other-vault", std::string(quorin::config::product_name));
  // Shared with the callback, so the promise stays alive if the test stops waiting and returns
  // while the files are still being restored.
  auto files_done = std::make_shared<std::promise<void>>();
  auto restored = backup_endpoints::restore_backup(
      copy.string(), kek::Entropy(), quorin::config::product_name, other.services()->store, vault, other.bus(),
      std::make_shared<blobstore::BlobBackupFileStore>(other_blobs.blobs), [files_done] { files_done->set_value(); });
  ASSERT_TRUE(restored.ok()) << restored.error().text;
  // The restore has returned with the store's content in place, but the files are brought back
  // only from here on, in the background. The callback reports when that is over.
  restored->start_files();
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
  // Watches for the moment the second export starts to write: the first writing report after one
  // upload has ended. If no answer has been sent by then, the two exports overlapped.
  signals_.bus->add_listener([&](const std::string& name, const CborValue::Array& args) {
    if (name != "backup.progress" || args.empty()) return;
    std::lock_guard lk(m);
    const std::string op = *args[0].get("op")->as_text();
    if (op == kUploadOp && field(args[0], "done") == 1) ++uploads_ended;
    if (op == kExportOp && uploads_ended == 1 && !answered_before_second)
      answered_before_second = server_.frame_count(first) + server_.frame_count(second) > 0;
  });
  {
    // Both exports are sent under the lock, so the listener cannot use `first` and `second` before
    // they are set, even if a report comes at once.
    std::lock_guard lk(m);
    first = server_.send("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)}));
    second = server_.send("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)}));
  }
  const auto a = server_.answer(first);
  const auto b = server_.answer(second);
  ASSERT_TRUE(a.ok()) << a.describe();
  ASSERT_TRUE(b.ok()) << b.describe();
  EXPECT_EQ(answered_before_second, std::optional<bool>(true));
  // Two backups of the same store have different hashes, so the second does not count as already
  // held and the lender keeps both.
  EXPECT_EQ(lender.files().size(), 2u);
}

// ---- backups at lenders ----

std::string phrase_of(const kek::Entropy& entropy) {
  // Joins the words with single blanks, the form in which the page hands a phrase to
  // `backup.restoreFrom`.
  std::string out;
  for (const auto& word : kek::recovery_words(entropy)) out += (out.empty() ? "" : " ") + word;
  return out;
}
// Another valid entropy, and so another valid phrase. Tests use it for words that are well formed
// but belong to a different backup key, and to find a different last word.
kek::Entropy entropy_with(uint8_t first) {
  kek::Entropy e;
  e.data()[0] = first;
  return e;
}
const Bytes kOtherHost(32, 0x4e), kOtherDevice(32, 0x33);

class BackupList : public LendingMethods {
 protected:
  // A record in the `hostState` of `device` (this one by default).
  void record_at(const Bytes& hash, const Bytes& lender, const Bytes& host, std::optional<uint64_t> time,
                 const Bytes& device = kHid) {
    auto states = shared_state::ensure_states(*page_.shared(), kLuid);
    ASSERT_TRUE(states.ok());
    std::vector<std::pair<std::string, CborValue>> fields{{"lender", B(lender)}, {"lenderHost", B(host)},
                                                          {"size", U(10)}};
    // A record may lack its time, as one written with less detail would. The listing must still
    // show it, after all those that have a time.
    if (time) fields.emplace_back("time", U(*time));
    if (device == kHid) {
      auto set = app_state::set_status_entry(*states, kBackupsStatus, base::to_hex(hash), M(fields));
      ASSERT_TRUE(set.ok()) << set.error().text();
      return;
    }
    // Another device of the user: its own `hostState`, written as that
    // device would.
    shared_state::EnsuredStates other = *states;
    // Starts from this device's states and exchanges the device and its document, so the edit
    // below lands in the other device's `hostState` while the user and the store stay the same.
    other.hid = device;
    // The document's first content is derived from the user and the device, so each device has its
    // own document, and calling this twice for a device leads to the same one.
    auto made_doc = app_state::ensure_document(
        *states->store, app_state::host_state_genesis(states->app_state_hash, kLuid, device), "hostState");
    ASSERT_TRUE(made_doc.ok());
    other.host_state_hash = made_doc.value();
    auto made = app_state::set_status_entry(other, kBackupsStatus, base::to_hex(hash), M(fields));
    ASSERT_TRUE(made.ok()) << made.error().text();
  }
  static CborValue held(std::vector<std::tuple<Bytes, uint64_t, uint64_t>> items) {
    CborValue::Array out;
    for (auto& [hash, size, time] : items) out.push_back(M({{"hash", B(hash)}, {"size", U(size)}, {"time", U(time)}}));
    return CborValue::array(std::move(out));
  }
  // hash byte, lender byte, state, and whether madeBy is present, of each
  // entry in order.
  std::vector<std::string> summary(const PageAnswer& a) {
    // Shortens an entry to something like "02 a1 missing made". Just the first byte of hash and
    // uid is shown, so the ids in these tests must differ in that byte. A failed call yields its
    // description as the single line, which then appears in the mismatch.
    std::vector<std::string> out;
    if (!a.ok()) return {a.describe()};
    for (const auto& e : *a.value->as_array())
      out.push_back(base::to_hex(base::ByteView(e.get("hash")->as_bytes()->data(), 1)) + " " +
                    base::to_hex(base::ByteView(e.get("uid")->as_bytes()->data(), 1)) + " " +
                    *e.get("state")->as_text() + (e.get("madeBy") ? " made" : ""));
    return out;
  }
};

TEST_F(BackupList, EachRecordGetsTheStateOfItsLenderAndHeldBackupsAreAdded) {
  const Bytes h1(32, 0x01), h2(32, 0x02), h3(32, 0x03), h4(32, 0x04), h5(32, 0x05), h6(32, 0x06);
  EXPECT_EQ(wire(call("backup.list", A({B(kLuid)}))), sorv_test::wire(A()));

  // Alice lends and lists h1 and h5 (h5 unrecorded); Bob is online but
  // refuses store.info; Carol lends but her list fails; the lender is
  // online only with another host.
  FakeLender alice(kAlice, kLenderHost, accepting(held({{h1, 10, 500}, {h5, 20, 300}})));
  FakeLender bob(kBob, kLenderHost, [](const std::string&, const CborValue&) {
    return FakeLender::refuse(403, "not lending");
  });
  // Answers `store.info`, so it counts as lending, but its list cannot be read. Its record then
  // becomes missing and not notLending.
  FakeLender carol(kCarol, kLenderHost, [](const std::string& op, const CborValue&) {
    if (op == kList) return FakeLender::refuse(500, "list failed");
    return FakeLender::answer(M({{"quota", U(1)}}));
  });
  // Holds h6 as well, which is recorded for Carol. A record belongs to a lender and host, not to
  // the hash alone, so h6 appears twice: missing at Carol, and available here without a maker.
  FakeLender elsewhere(kLender, kOtherHost, accepting(held({{h6, 1, 50}})));
  for (const auto* f : {&alice, &bob, &carol, &elsewhere}) online(f->online());

  record_at(h1, kAlice, kLenderHost, 400);                // available
  record_at(h2, kAlice, kLenderHost, 600);                // missing: no longer listed
  record_at(h3, kBob, kLenderHost, 200);                  // notLending
  record_at(h4, kLender, kLenderHost, std::nullopt);      // offline: online with another host only
  record_at(h6, kCarol, kLenderHost, 100);                // missing: the list failed
  record_at(h1, kAlice, kLenderHost, 400, kOtherDevice);  // the same backup, another device
  const auto a = call("backup.list", A({B(kLuid), T("ignored")}));
  // Newest first, by the times 600, 400, 400, 300, 200, 100 and 50, with the record that has no
  // time at the end. h1 appears twice because two devices recorded it, and h5 and the h6 held
  // elsewhere have no maker because no record names them at that lender.
  EXPECT_EQ(summary(a), (std::vector<std::string>{
                            "02 a1 missing made",
                            "01 a1 available made",
                            "01 a1 available made",
                            "05 a1 available",
                            "03 b0 notLending made",
                            "06 c0 missing made",
                            "06 4c available",
                            "04 4c offline made",
                        }));
}

TEST_F(BackupList, EntriesCarryTheirFieldsInOrderAndWhoMadeThem) {
  const Bytes h1(32, 0x01);
  // This device is named; the other device's facts carry no name.
  ASSERT_TRUE(page_.shared()->host_name.set(std::optional<std::string>("desk")));
  FakeLender alice(kAlice, kLenderHost, accepting(held({{h1, 10, 500}})));
  online(alice.online());
  record_at(h1, kAlice, kLenderHost, 400);
  record_at(h1, kAlice, kLenderHost, 400, kOtherDevice);
  const auto a = call("backup.list", A({B(kLuid)}));
  ASSERT_TRUE(a.ok()) << a.describe();
  const auto& entries = *a.value->as_array();
  ASSERT_EQ(entries.size(), 2u);
  // The two entries have the same time, so they are told apart by `self` and not by position. Two
  // keys in the map prove that one entry came from each device.
  std::map<bool, CborValue> by_self;
  for (const auto& e : entries) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : *e.as_map()) keys.push_back(*k.as_text());
    EXPECT_EQ(keys, (std::vector<std::string>{"hash", "uid", "hid", "size", "time", "state", "madeBy"}));
    by_self.emplace(*e.get("madeBy")->get("self")->as_bool(), *e.get("madeBy"));
  }
  ASSERT_EQ(by_self.size(), 2u);
  EXPECT_EQ(sorv_test::wire(by_self.at(true)),
            sorv_test::wire(M({{"self", Bool(true)}, {"name", T("desk")}, {"hid", B(kHid)}})));
  // An unknown name leaves the field out altogether; it is not sent as null or as an empty text.
  EXPECT_EQ(sorv_test::wire(by_self.at(false)), sorv_test::wire(M({{"self", Bool(false)}, {"hid", B(kOtherDevice)}})));
  EXPECT_EQ(field(entries[0], "size"), 10u);
  // The record's own time, 400, is shown and not the 500 that the lender lists for the same
  // backup.
  EXPECT_EQ(field(entries[0], "time"), 400u);
}

TEST_F(BackupList, EqualTimesKeepTheirOrderAndMalformedArgumentsAreRefused) {
  const Bytes h1(32, 0x01), h2(32, 0x02), h3(32, 0x03);
  record_at(h1, kAlice, kLenderHost, 7);
  record_at(h2, kAlice, kLenderHost, 7);
  record_at(h3, kAlice, kLenderHost, 8);
  // No lender is online, so every record is offline. Time 8 comes first, and the two with time 7
  // keep their order instead of being swapped by the sort.
  EXPECT_EQ(summary(call("backup.list", A({B(kLuid)}))),
            (std::vector<std::string>{"03 a1 offline made", "01 a1 offline made", "02 a1 offline made"}));
  for (const auto& args : {A(), A({T("luid")})})
    EXPECT_EQ(wire(call("backup.list", args)), refused(400, kExpectLuid)) << args.debug();
}

// Makes one real backup in memory and lets scripted lenders serve it in whole, cut short or
// spoiled. `download` runs the download step alone; `restore` goes through the page's method with
// a phrase.
class RestoreFrom : public LendingMethods {
 protected:
  // A backup of the store, words of entropy 0, and its bytes.
  void SetUp() override {
    // Collects the byte count of each download report as it is published, so a test can wait for a
    // certain point of a download that runs on another thread.
    signals_.bus->add_listener([this](const std::string& name, const CborValue::Array& args) {
      if (name != "backup.progress" || args.empty()) return;
      const CborValue* op = args.front().get("op");
      if (!op || !op->as_text() || *op->as_text() != kDownloadOp) return;
      std::lock_guard lk(reports_lock_);
      reported_.push_back(field(args.front(), "bytes"));
      reports_cv_.notify_all();
    });
    set_up_backups();
    ASSERT_TRUE(blobs_.blobs->ingest_bytes(content_of(5000, 3), "a.bin", "text/plain").ok());
    // Written into the vault's folder and not the state folder, and removed once it is read, so no
    // backup file lies around that a test could take for a leftover of the restore.
    const fs::path made = vault_.path() / "made.sbk";
    const blobstore::BlobBackupFileStore files(blobs_.blobs);
    auto written = backup_endpoints::write_backup_file(made, *services_->secrets, quorin::config::product_name,
                                                       *services_->store->persistence(), files, nullptr, kExportOp);
    ASSERT_TRUE(written.ok()) << written.error().text;
    backup_ = read_file(made);
    fs::remove(made);
    hash_ = sha(backup_);
  }
  // The backup cut into pieces of `size` bytes.
  std::vector<CborValue> pieces(size_t size, const Bytes& content) const {
    std::vector<CborValue> out;
    for (size_t at = 0; at < content.size(); at += size)
      out.push_back(B(Bytes(content.begin() + static_cast<std::ptrdiff_t>(at),
                            content.begin() + static_cast<std::ptrdiff_t>(std::min(content.size(), at + size)))));
    return out;
  }
  // A lender that lists the backup with `listed` bytes and streams what
  // `get` answers.
  FakeLender::Script serving(uint64_t listed, std::function<FakeLender::Reply()> get) const {
    const CborValue list = A({M({{"hash", B(hash_)}, {"size", U(listed)}, {"time", U(1)}})});
    return [list, get](const std::string& op, const CborValue&) {
      if (op == kInfo) return FakeLender::answer(M({{"quota", U(1)}}));
      if (op == kList) return FakeLender::answer(list);
      if (op == kGet) return get();
      return FakeLender::refuse(404, "unknown");
    };
  }
  base::Result<void> download(std::chrono::steady_clock::duration wait = sorv_test::scaled(10s)) {
    return lending_download_task(*transfer_, kLender, kLenderHost, hash_, incoming(), signals_.bus.get(), wait);
  }
  // With no `hash` it asks for the backup made in `SetUp`; another one asks for something the
  // lender does not list.
  PageAnswer restore(const std::string& phrase, std::optional<Bytes> hash = std::nullopt) {
    return call("backup.restoreFrom", A({B(kLender), B(kLenderHost), B(hash.value_or(hash_)), T(phrase)}));
  }
  fs::path incoming() const { return state_.path() / kIncoming; }
  // Waits until a download report counts `bytes`.
  bool downloaded_reach(uint64_t bytes) {
    // Looks for a report with exactly this count anywhere among those collected, not just the
    // latest, as further ones may have come meanwhile. A test with several downloads must clear
    // `reported_` between them, or a count from an earlier one would satisfy it.
    std::unique_lock lk(reports_lock_);
    return reports_cv_.wait_for(lk, sorv_test::scaled(30s), [&] {
      return std::find(reported_.begin(), reported_.end(), bytes) != reported_.end();
    });
  }
  std::mutex reports_lock_;
  std::condition_variable reports_cv_;
  std::vector<uint64_t> reported_;  // the bytes of each download report
  static std::string text(const base::Result<void>& r) {
    return r.ok() ? "ok" : std::to_string(r.error().code) + " " + r.error().text;
  }

  Bytes backup_, hash_;
};

TEST_F(RestoreFrom, RefusalsComeBeforeAnyDownload) {
  const std::string words = phrase_of(kek::Entropy());
  std::vector<std::string> eleven = kek::recovery_words(kek::Entropy());
  eleven.pop_back();
  std::string short_phrase;
  for (const auto& w : eleven) short_phrase += w + " ";
  std::string unknown = words;
  // Replaces the first word with one that is not in the word list, while the number of words stays
  // right.
  unknown.replace(0, unknown.find(' '), "qqqqzz");
  // The last word carries the checksum: another valid word breaks it.
  std::vector<std::string> last = kek::recovery_words(kek::Entropy());
  const std::string swapped_last = kek::recovery_words(entropy_with(0x80)).back();
  std::string bad_sum;
  for (size_t i = 0; i + 1 < last.size(); ++i) bad_sum += last[i] + " ";
  // The checksum breaks only if the word is really a different one. Should the phrase of 0x80 end
  // in the same word as the original, the last word of 0x40 is taken.
  bad_sum += swapped_last == last.back() ? kek::recovery_words(entropy_with(0x40)).back() : swapped_last;

  FakeLender lender(kLender, kLenderHost, accepting());
  online(lender.online());
  const struct {
    CborValue args;
    std::string answer;
  } cases[] = {
      {A({B(kLender), B(kLenderHost), B(Bytes(31, 1)), T(words)}), refused(400, kExpectRestore)},
      {A({B(kLender), B(kLenderHost), B(Bytes(33, 1)), T(words)}), refused(400, kExpectRestore)},
      {A({B(kLender), B(kLenderHost), T(base::to_hex(hash_)), T(words)}), refused(400, kExpectRestore)},
      {A({B(kLender), B(kLenderHost), B(hash_)}), refused(400, kExpectRestore)},
      {A({B(kLender), B(kLenderHost), B(hash_), T(short_phrase)}), refused(400, kNotAPhrase)},
      {A({B(kLender), B(kLenderHost), B(hash_), T(unknown)}), refused(400, kNotAPhrase)},
      {A({B(kLender), B(kLenderHost), B(hash_), T(bad_sum)}), refused(400, kNotAPhrase)},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(call("backup.restoreFrom", c.args)), c.answer) << c.args.debug();
  // The lender was online all the time, so an empty list of requests shows that the arguments and
  // the phrase are checked before anything is sent.
  EXPECT_TRUE(lender.ops().empty());
  EXPECT_FALSE(fs::exists(incoming()));
}

TEST_F(RestoreFrom, TheLenderMustBeOnlineListTheBackupAndAnswer) {
  const std::string words = phrase_of(kek::Entropy());
  // Nobody online.
  EXPECT_EQ(wire(restore(words)), refused(404, kNotLending));
  // Pruned: the lender lists something else.
  FakeLender pruned(kLender, kLenderHost, accepting(A({M({{"hash", B(Bytes(32, 9))}, {"size", U(1)}})})));
  online(pruned.online());
  EXPECT_EQ(wire(restore(words)), refused(404, kNoLongerStored));
  EXPECT_FALSE(fs::exists(incoming()));
  transfer_->on_peer_offline(pruned.online().first);
  FakeLender failing(kLender, kLenderHost, [](const std::string& op, const CborValue&) {
    if (op == kList) return FakeLender::refuse(500, "list failed");
    return FakeLender::answer(M({}));
  });
  online(failing.online());
  EXPECT_EQ(wire(restore(words)), refused(502, "store.list: rpc error 500: list failed"));
  EXPECT_FALSE(fs::exists(incoming()));
}

TEST_F(RestoreFrom, TheDownloadEndsOnEveryFaultOfTheStream) {
  // One byte short, which leaves every piece well formed: only the hash of the whole can show that
  // something is missing.
  const Bytes cut(backup_.begin(), backup_.end() - 1);
  const struct {
    const char* name;
    uint64_t listed;
    std::function<FakeLender::Reply()> get;
    std::string outcome;
  } cases[] = {
      {"ended early", backup_.size(), [&] { return FakeLender::streamed(pieces(4096, cut)); }, "502 " + std::string(kHashMismatch)},
      {"closed early", backup_.size(),
       [&] {
         // Left open so that no closing frame is sent; the error set next ends the stream in its
         // place, after the pieces.
         auto r = FakeLender::streamed(pieces(4096, cut), true);
         r.error = std::make_pair(int64_t{500}, std::string("read failed"));
         return r;
       },
       "502 store.get: rpc error 500: read failed"},
      {"not bytes", backup_.size(), [] { return FakeLender::streamed({T("text")}); }, "502 " + std::string(kUnexpectedFrame)},
      {"one byte over", backup_.size() - 1, [&] { return FakeLender::streamed(pieces(4096, backup_)); },
       "502 " + std::string(kLargerThanListed)},
  };
  for (const auto& c : cases) {
    FakeLender lender(kLender, kLenderHost, serving(c.listed, c.get));
    online(lender.online());
    // A wait of 20 ms is enough, because the scripted lender delivers its pieces and the closing
    // frame while the request is being written.
    EXPECT_EQ(text(download(std::chrono::milliseconds(20))), c.outcome) << c.name;
    if (std::string(c.name) == "one byte over") {
      // The download drops the stream once it exceeds the listed size, and the client tells the
      // lender so with an end frame. Without it a lender could go on sending bytes nobody reads.
      const auto ops = lender.ops();
      EXPECT_EQ(ops.back(), "end") << testing::PrintToString(ops);
    }
    transfer_->on_peer_offline(lender.online().first);
  }
  EXPECT_EQ(sdk::ClientError::timeout(kFrameWait).display(), "request timed out after 30s");
}

TEST_F(RestoreFrom, EachPieceGetsTheWholeWaitHoweverLongTheStreamTakes) {
  // The clock stands still unless moved: a piece comes `gap` after the one
  // before it (the first after the request), and the last gap decides.
  const auto in_time = kFrameWait - 1ns;
  const std::string timed_out = "502 store.get: request timed out after 30s";
  // Cuts the backup into at most four pieces: 1000 bytes, for example, would give 251, 251, 251
  // and 247. Received one by one at the longest gap, they take far longer than a single wait,
  // which shows that the wait starts anew with each piece.
  const std::vector<CborValue> parts = pieces(backup_.size() / 4 + 1, backup_);
  const struct {
    const char* name;
    size_t sent;  // pieces that come in time
    std::chrono::nanoseconds last_gap;
    std::string outcome;
  } cases[] = {
      {"every piece just inside the wait", parts.size(), in_time, "ok"},
      {"nothing within the wait", 0, kFrameWait, timed_out},
      {"the last piece later than the wait", parts.size() - 1, kFrameWait + 1ns, timed_out},
  };
  for (const auto& c : cases) {
    {
      // The reports of the case before would otherwise make `downloaded_reach(0)` true at once,
      // and the clock would move before this download had begun to wait.
      std::lock_guard lk(reports_lock_);
      reported_.clear();
    }
    FakeLender lender(kLender, kLenderHost, serving(backup_.size(), [] { return FakeLender::streamed({}, true); }));
    online(lender.online());
    // The download waits for pieces that this thread sends, so the two need separate threads.
    auto done = std::async(std::launch::async, [this] { return download(kFrameWait); });
    // A failed check leaves with the download still waiting: the clock
    // moved past its wait ends it before the future is dropped.
    const struct Unstick {
      sorv_test::TestEnv& env;
      // Declared after `done` and therefore destroyed before it. The order matters because a
      // future from `std::async` blocks in its destructor until its task is over.
      ~Unstick() { env.advance(kFrameWait); }
    } unstick{env_};
    // The first report comes once the wait for the first piece has begun.
    ASSERT_TRUE(downloaded_reach(0)) << c.name;
    uint64_t bytes = 0;
    for (size_t i = 0; i < c.sent; ++i) {
      // The clock moves first and the piece follows, so the piece arrives after the whole gap. The
      // test then waits for the report that counts it, since moving the clock earlier would add
      // the next gap to the wait for this piece.
      env_.advance(i + 1 == parts.size() ? c.last_gap : in_time);
      lender.stream_more(kGet, parts[i]);
      bytes += parts[i].as_bytes()->size();
      ASSERT_TRUE(downloaded_reach(bytes)) << c.name << " " << i;
    }
    if (c.sent < parts.size()) {
      env_.advance(c.last_gap);
      // The late piece is sent all the same: a frame that comes after its deadline must not rescue
      // the download.
      lender.stream_more(kGet, parts[c.sent]);
    } else {
      // All pieces are in, so what is left is the closing frame, on which the download checks the
      // hash.
      lender.stream_more(kGet, std::nullopt);
    }
    ASSERT_EQ(done.wait_for(sorv_test::scaled(30s)), std::future_status::ready) << c.name;
    EXPECT_EQ(text(done.get()), c.outcome) << c.name;
    transfer_->on_peer_offline(lender.online().first);
  }
}

TEST_F(RestoreFrom, ADownloadFailureOrWrongWordsLeaveNoFile) {
  FakeLender lender(kLender, kLenderHost, serving(backup_.size(), [] { return FakeLender::streamed({T("x")}); }));
  online(lender.online());
  EXPECT_EQ(wire(restore(phrase_of(kek::Entropy()))), refused(502, kUnexpectedFrame));
  EXPECT_FALSE(fs::exists(incoming()));
  transfer_->on_peer_offline(lender.online().first);

  FakeLender whole(kLender, kLenderHost, serving(backup_.size(), [&] { return FakeLender::streamed(pieces(4096, backup_)); }));
  online(whole.online());
  // The words are a valid phrase, so the download runs to its end and only opening the backup
  // fails. The answer is a 400 for the words and not a 502 for the lender, and the downloaded file
  // is removed.
  EXPECT_EQ(wire(restore(phrase_of(entropy_with(1)))), refused(400, std::string(backup::kWrongWords)));
  EXPECT_FALSE(fs::exists(incoming()));
}

TEST_F(RestoreFrom, AShortButRightDownloadRestoresAndTheFileGoesAfterTheFilePass) {
  // The lender lists more than it sends; the hash alone decides.
  FakeLender lender(kLender, kLenderHost,
                    serving(backup_.size() + 100, [&] { return FakeLender::streamed(pieces(1000, backup_)); }));
  online(lender.online());
  const auto a = restore(phrase_of(kek::Entropy()));
  ASSERT_TRUE(a.ok()) << a.describe();
  // The answer comes before the files are restored, and the downloaded backup is needed until
  // then. Checking for its removal any earlier could find it still in use.
  ASSERT_TRUE(scans_reach(1));
  EXPECT_FALSE(fs::exists(incoming()));
  EXPECT_EQ(signals_.of("backup.restore.files").size(), 1u);

  const auto events = progress(kDownloadOp);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(sorv_test::wire(events.front()),
            sorv_test::wire(M({{"op", T(kDownloadOp)}, {"phase", T("files")}, {"done", U(0)}, {"total", U(1)},
                               {"bytes", U(0)}, {"totalBytes", U(backup_.size() + 100)}})));
  EXPECT_EQ(field(events.back(), "done"), 1u);
  // The total stays at the size the lender listed, while the final count is what really came, here
  // 100 bytes less. The last report is marked done by the end of the stream and not by the count
  // reaching the total.
  EXPECT_EQ(field(events.back(), "bytes"), backup_.size());
  EXPECT_EQ(field(events.back(), "totalBytes"), backup_.size() + 100);
  // The restore's own reports come after the download's.
  std::vector<std::string> ops;
  for (const auto& p : signals_.of("backup.progress")) ops.push_back(*p.get("op")->as_text());
  const auto last_download = std::find(ops.rbegin(), ops.rend(), kDownloadOp);
  const auto first_restore = std::find(ops.begin(), ops.end(), "restore");
  ASSERT_NE(first_restore, ops.end());
  // Turns the reverse iterator into an index from the front: with five reports and the last
  // download at index 2, `rend - last_download` is 3, and one less gives 2. That index must lie
  // before the first report of the restore.
  EXPECT_LT(ops.rend() - last_download - 1, first_restore - ops.begin());
}

TEST_F(RestoreFrom, ABackupExportedToARealLenderComesBackThroughItsStream) {
  InProcessLender lender(1ull << 30);
  online(lender.online());
  ASSERT_TRUE(call("backup.exportTo", A({B(kLuid), B(kLender), B(kLenderHost)})).ok());
  const auto files = lender.files();
  ASSERT_EQ(files.size(), 1u);
  // The lender's file name is the hash in hex, so it is decoded to ask for the backup just
  // exported and not for the one made in `SetUp`.
  const auto a = restore(phrase_of(kek::Entropy()), *base::from_hex(files[0]));
  ASSERT_TRUE(a.ok()) << a.describe();
  ASSERT_TRUE(scans_reach(1));
  EXPECT_FALSE(fs::exists(incoming()));
  const auto events = progress(kDownloadOp);
  ASSERT_FALSE(events.empty());
  // The final count equals the size of the lender's file, so the real stream delivered it whole.
  EXPECT_EQ(field(events.back(), "bytes"), fs::file_size(lender.folder() / files[0]));
}

TEST_F(RestoreFrom, TwoRestoresTakeTurnsAndAFailedOneGivesItsTurnBack) {
  // Whether the incoming file was there when a download began.
  std::mutex m;
  std::vector<bool> present_at_get;
  // Runs whenever a download opens its stream. The incoming file has one fixed name, so finding it
  // there would mean that a restore had started before the one ahead of it had finished with its
  // file.
  FakeLender lender(kLender, kLenderHost, serving(backup_.size(), [&] {
    {
      std::lock_guard lk(m);
      present_at_get.push_back(fs::exists(incoming()));
    }
    return FakeLender::streamed(pieces(4096, backup_));
  }));
  online(lender.online());
  const std::string words = phrase_of(kek::Entropy());
  // Asks for a hash that is not listed, so it fails after taking its turn. If the turn were not
  // given back on failure, the two restores behind it would wait for ever.
  const auto failed = server_.send("backup.restoreFrom", A({B(kLender), B(kLenderHost), B(Bytes(32, 9)), T(words)}));
  const auto first = server_.send("backup.restoreFrom", A({B(kLender), B(kLenderHost), B(hash_), T(words)}));
  const auto second = server_.send("backup.restoreFrom", A({B(kLender), B(kLenderHost), B(hash_), T(words)}));
  EXPECT_EQ(wire(server_.answer(failed)), refused(404, kNoLongerStored));
  const auto a = server_.answer(first);
  const auto b = server_.answer(second);
  ASSERT_TRUE(a.ok()) << a.describe();
  ASSERT_TRUE(b.ok()) << b.describe();
  ASSERT_TRUE(scans_reach(2));
  // Exactly two downloads were opened, as the failed restore stopped at the list, and neither of
  // them found a file left by the other.
  EXPECT_EQ(present_at_get, (std::vector<bool>{false, false}));
  EXPECT_FALSE(fs::exists(incoming()));
}

}  // namespace
}  // namespace lending_methods_test
}  // namespace lending
