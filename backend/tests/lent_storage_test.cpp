// Storage lent to contacts, as they meet it: the store methods on a
// peer-facing server whose sessions the test maps to peers, grants written
// into a real state store, the `lent` folder in a temporary state folder,
// and the test environment's clock and disk faults.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "app_state/settings.hpp"
#include "base/hex.hpp"
#include "lending/store_methods.hpp"
#include "page_store.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/deadlines.hpp"
#include "sorv-testing/frames.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/test_env.hpp"

namespace lending {
namespace lent_storage_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Bytes;
using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::Bool;
using sorv_test::F;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// kLuid is the lender, whose settings hold the grants. The three uids below it are contacts who
// borrow or try to.
const Bytes kLuid(32, 0x11), kHid(32, 0x22);
const Bytes kAlice(32, 0xa1), kBob(32, 0xb0), kCarol(32, 0xc0);

// Byte i is (i + offset) % 251, so content_of(100, 7) begins with 7 and has another hash than
// content_of(100), though both are equally long.
Bytes content_of(size_t n, size_t offset = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i + offset) % 251);
  return b;
}
Bytes sha(base::ByteView b) {
  auto d = base::sha256(b);
  return Bytes(d.begin(), d.end());
}

// Two peers with the same ruid and different host values stand for two devices of one contact.
sdk::Peer peer_of(const Bytes& ruid, uint8_t host) {
  sdk::Peer p;
  p.luid = kLuid;
  p.ruid = ruid;
  p.rhid = Bytes(32, host);
  p.rsid = Bytes(32, static_cast<uint8_t>(host + 1));
  p.protocol = "quorin";
  p.online = true;
  return p;
}

// Puts a file in place without going through the store, so a test can set up names that an upload
// would not produce.
void write_file(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The frames of one request, collected until its final answer.
class Answer {
 public:
  // The sink keeps a pointer to this Answer, which therefore has to live for as long as frames can
  // arrive.
  sdk::ReplySink sink() {
    return sdk::make_reply_sink([this](const CborValue& frame) {
      std::lock_guard lk(lock_);
      frames_.push_back(frame);
      cv_.notify_all();
      return base::Status();
    });
  }
  // Returns at once if the final frame is already there, and false when the time runs out.
  bool wait() {
    std::unique_lock lk(lock_);
    return cv_.wait_for(lk, sorv_test::scaled(30s), [&] { return final_locked(); });
  }
  // Hands out a copy made under the lock, so the caller can read it while more frames arrive.
  std::vector<CborValue> frames() const {
    std::lock_guard lk(lock_);
    return frames_;
  }

 private:
  // The caller holds lock_. An ack, err or fin closes a request, while a sig leaves it open.
  bool final_locked() const {
    return !frames_.empty() &&
           (frames_.back().get("ack") || frames_.back().get("err") || frames_.back().get("fin"));
  }
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::vector<CborValue> frames_;
};

// "ack <value wire>", "err <code> <msg>", or the kinds of a stream.
std::string outcome(const std::vector<CborValue>& frames) {
  // Only the last frame decides, so a stream that sent two pieces and then failed reads "err 500
  // ..." and its pieces have to be checked separately.
  if (frames.empty()) return "nothing";
  const CborValue& last = frames.back();
  if (last.get("ack")) return "ack " + sorv_test::wire(*last.get("data"));
  if (last.get("err")) {
    const CborValue* d = last.get("data");
    return "err " + std::to_string(*d->get("code")->as_i64()) + " " + *d->get("msg")->as_text();
  }
  return last.get("fin") ? "fin" : "open";
}
std::string ok_true() { return "ack " + sorv_test::wire(Bool(true)); }
// Builds the same text as outcome does for an err frame, so one comparison checks both code and
// message.
std::string refused(int code, const std::string& msg) { return "err " + std::to_string(code) + " " + msg; }

// The byte strings of a stream's sig frames.
std::vector<Bytes> pieces(const std::vector<CborValue>& frames) {
  std::vector<Bytes> out;
  // A sig whose payload is not a byte string still adds an empty entry, so the count stays the
  // number of sig frames.
  for (const auto& f : frames)
    if (const CborValue* d = sorv_test::payload(f, "sig")) out.push_back(d->as_bytes() ? *d->as_bytes() : Bytes{});
  return out;
}

// A stream runner that keeps every stream for the test to pull or drop.
struct HeldStreams {
  std::mutex lock;
  std::vector<std::pair<sdk::Reply, sdk::ItemSource>> held;
  // Moving the source in here without calling it leaves the stream open and unread until the test
  // pulls it. The hook refers to this object, which has to outlive it.
  sdk::StreamHook hook() {
    return std::make_shared<const sdk::StreamHookFn>([this](sdk::Reply reply, sdk::ItemSource items) {
      std::lock_guard lk(lock);
      held.emplace_back(std::move(reply), std::move(items));
      changed.notify_all();
    });
  }
  // Streams may be handed over after the request call has returned, so tests wait for the count
  // before they touch held.
  bool wait(size_t n) {
    std::unique_lock lk(lock);
    return changed.wait_for(lk, sorv_test::scaled(30s), [&] { return held.size() >= n; });
  }
  std::condition_variable changed;
};

// Each request goes through server_ with a session number. The store methods turn that session
// into a peer through peers_, look up the grant for the peer's uid in the page's settings, and
// work on store_. The tests then compare the answer, the folder on disk and the used bytes.
class LentStorage : public ::testing::Test {
 protected:
  // Sessions of the peer-facing server.
  uint64_t alice = 0, alice_laptop = 0, bob = 0, carol = 0, stranger = 0;

  void SetUp() override {
    // The host lookup answers a fixed hid, so no real host is asked.
    page_.shared()->host_get = [] { return base::Result<CborValue>(M({{"hid", B(kHid)}})); };
    services_.state_dir = state_.path();
    // The same start-up call that clears old partial files also makes the store, which has to
    // exist before the methods are registered with it.
    store_ = remove_partial_uploads(services_, page_.shared());
    alice = server_.open_session();
    alice_laptop = server_.open_session();
    bob = server_.open_session();
    carol = server_.open_session();
    stranger = server_.open_session();
    // alice and alice_laptop share a uid and differ in host. The stranger is left out on purpose,
    // so the lookup below finds no peer for that session.
    peers_ = {{alice, peer_of(kAlice, 1)}, {alice_laptop, peer_of(kAlice, 2)}, {bob, peer_of(kBob, 3)},
              {carol, peer_of(kCarol, 4)}};
    StoreDeps deps;
    deps.store = store_;
    deps.peers = [this](uint64_t s) -> std::optional<sdk::Peer> {
      auto it = peers_.find(s);
      if (it == peers_.end()) return std::nullopt;
      return it->second;
    };
    deps.runtime = &runtime_;
    register_store_methods(server_, deps);
    // Carol gets no grant. Tests change grants after the methods are registered and expect the
    // next request to follow the new value.
    grant(kAlice, U(1000));
    grant(kBob, U(1000));
  }

  void grant(const Bytes& uid, CborValue quota) { grant_key(base::to_hex(uid), std::move(quota)); }
  // Takes the key as raw text, so a test can also write one that is not lowercase hex. A failed
  // assertion leaves only this helper, not the test.
  void grant_key(const std::string& key, CborValue quota) {
    auto set = app_state::set_host_setting(*page_.shared(), kLuid, kSettingName, key, std::move(quota));
    ASSERT_TRUE(set.ok()) << set.error().text;
  }

  // Without a hook this blocks until the final frame. With one it returns at once, perhaps with no
  // frames, since the stream's end is then up to the holder of its source.
  std::vector<CborValue> frames(uint64_t session, const std::string& op, CborValue args = A(),
                                const sdk::StreamHook& hook = nullptr) {
    Answer answer;
    // Numbers the requests only. Upload ids come from the store and are counted separately.
    const uint64_t id = ++next_id_;
    server_.handle(M({{"op", T(op)}, {"args", std::move(args)}, {"id", U(id)}}), answer.sink(), hook, session);
    if (!hook) {
      EXPECT_TRUE(answer.wait()) << op << " got no final answer";
    }
    return answer.frames();
  }
  std::string ask(uint64_t session, const std::string& op, CborValue args = A()) {
    return outcome(frames(session, op, std::move(args)));
  }
  // The id of a new upload.
  uint64_t begin(uint64_t session, const Bytes& content, std::optional<uint64_t> size = std::nullopt) {
    // A size argument overrides the announced size and leaves the hash alone, which lets a test
    // announce a size that does not fit the content. An answer without an id, such as {exists:
    // true}, fails the expectation and gives 0.
    auto f = frames(session, kPutBegin, A({B(sha(content)), U(size.value_or(content.size()))}));
    const CborValue* d = f.empty() ? nullptr : f.back().get("data");
    const CborValue* id = d ? d->get("id") : nullptr;
    EXPECT_TRUE(id) << outcome(f);
    return id ? *id->as_u64() : 0;
  }
  std::string chunk(uint64_t session, uint64_t id, const Bytes& bytes) {
    return ask(session, kPutChunk, A({U(id), B(bytes)}));
  }
  std::string end(uint64_t session, uint64_t id) { return ask(session, kPutEnd, A({U(id)})); }
  // Uploads `content` whole; the end's outcome.
  std::string upload(uint64_t session, const Bytes& content) {
    // The content must not be stored yet, because begin expects a new id. Empty content goes
    // straight from begin to end without a chunk.
    const uint64_t id = begin(session, content);
    if (!content.empty()) {
      EXPECT_EQ(chunk(session, id, content), ok_true());
    }
    return end(session, id);
  }

  fs::path dir(const Bytes& uid) { return state_.path() / "lent" / base::to_hex(uid); }
  std::vector<std::string> names(const Bytes& uid) {
    std::vector<std::string> out;
    std::error_code ec;
    // A folder that does not exist sets ec and gives an empty list. The names are sorted because
    // directory order is unspecified, and the tests compare whole lists.
    for (fs::directory_iterator it(dir(uid), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static Bytes read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  std::string info(uint64_t session) { return ask(session, kInfo); }
  static std::string info_of(uint64_t quota, uint64_t used) {
    return "ack " + sorv_test::wire(M({{"quota", U(quota)}, {"used", U(used)}}));
  }

  sorv_test::TestEnv env_;
  // Stands before the store, the runtime and the server, so the test environment is in place
  // before they are built and goes after them.
  sorv_test::UseEnv use_{env_};
  backend::testing::PageStore page_;
  sorv_test::TempDir state_;
  services::Services services_;
  std::shared_ptr<LentStore> store_;
  // The registered methods hold a raw pointer to the runtime. Declared before server_, it is
  // destroyed after it.
  base::Runtime runtime_{base::Runtime::Options{2}};
  sdk::RpcServer server_;
  std::map<uint64_t, sdk::Peer> peers_;
  uint64_t next_id_ = 0;
};

// ---- grants and layout ----

TEST(LentGrants, OnlyPositiveIntegerQuotasUnderTextKeysCount) {
  // The key "a" appears twice and the later value, 200, wins. The float is dropped although 100.0
  // is a whole number, and the largest 64-bit value is kept as it is.
  const CborValue setting = sorv_test::MK({{T("a"), U(100)},
                                          {T("zero"), U(0)},
                                          {T("negative"), I(-5)},
                                          {T("text"), T("100")},
                                          {T("float"), F(100.0)},
                                          {B(2, 1), U(7)},
                                          {T("max"), U(kMax)},
                                          {T("a"), U(200)}});
  EXPECT_EQ(grants_from_setting(&setting), (GrantTable{{"a", 200}, {"max", kMax}}));
  EXPECT_TRUE(grants_from_setting(nullptr).empty());
  // An array is not a map, so it counts as no grants, just like a missing setting.
  const CborValue not_map = A({T("a"), U(1)});
  EXPECT_TRUE(grants_from_setting(&not_map).empty());
}

TEST(LentLayout, BorrowerFoldersAreHexOfAUidAndStayInsideTheRoot) {
  // Only a name for computing paths: the test creates nothing under it.
  const fs::path root = "/state/lent";
  struct Case {
    std::string name;
    Bytes uid;
    bool folder;
  };
  const std::vector<Case> cases = {
      {"a user's uid", Bytes(32, 0x2f), true},
      {"dots and slashes as bytes", Bytes{'.', '.', '/', 0, '/'}, false},
      {"empty, which would be the root", {}, false},
      {"31 bytes", Bytes(31, 1), false},
      {"33 bytes", Bytes(33, 1), false},
      {"overlong", Bytes(4096, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = borrower_dir(root, c.uid);
    // A uid of exactly 32 bytes gets a folder and any other length gets none. Its bytes reach the
    // path only as hex digits, so the bytes of "../" can't climb out of the root.
    ASSERT_EQ(d.has_value(), c.folder);
    if (!d) continue;
    EXPECT_EQ(d->parent_path(), root);
    EXPECT_EQ(d->filename().string(), base::to_hex(c.uid));
    base::Sha256Digest h;
    h.fill(0x2e);  // '.' bytes become "2e2e…", never a dot
    EXPECT_EQ(stored_path(*d, h).parent_path(), *d);
    EXPECT_TRUE(is_stored_name(stored_path(*d, h).filename().string()));
  }
  // A stored name is 64 hex digits in either case. The third name below has the right length but a
  // "g" in it, and the last has 68 characters.
  EXPECT_TRUE(is_stored_name(std::string(64, 'A')));
  EXPECT_FALSE(is_stored_name(std::string(63, 'a')));
  EXPECT_FALSE(is_stored_name(std::string(63, 'a') + "g"));
  EXPECT_FALSE(is_stored_name(std::string(60, 'a') + ".partial"));
}

// ---- the borrower check ----

TEST_F(LentStorage, BorrowerCheck) {
  // The "grant of 0" case relies on this, as its own set step does nothing.
  grant(kCarol, U(0));
  struct Case {
    std::string name;
    std::function<void()> set;
    uint64_t session;
    std::string expected;  // for every checked method
  };
  const std::string unknown = refused(401, kUnknownPeer), no_grant = refused(403, kNoGrant);
  // The cases run in order on Carol's one entry, each replacing the value before it. The last adds
  // a second entry under the uppercase key, while the text "100" stays under the lowercase one, so
  // neither gives her a grant.
  const std::vector<Case> cases = {
      {"unknown session", [] {}, stranger, unknown},
      {"grant of 0", [] {}, carol, no_grant},
      {"grant of -5", [&] { grant(kCarol, I(-5)); }, carol, no_grant},
      {"grant as text", [&] { grant(kCarol, T("100")); }, carol, no_grant},
      {"key in uppercase", [&] {
         std::string key = base::to_hex(kCarol);
         for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         grant_key(key, U(100));
       },
       carol, no_grant},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    for (const char* op : {kInfo, kList, kPutBegin, kGet, kDelete}) {
      SCOPED_TRACE(op);
      EXPECT_EQ(ask(c.session, op, A({B(32, 1), U(1)})), c.expected);
      // Malformed arguments get the same refusal as well-formed ones, so the borrower check has to
      // come before the arguments are parsed.
      EXPECT_EQ(ask(c.session, op, T("not an array")), c.expected);
    }
  }
  // The chunk and the end ask only who calls.
  for (const char* op : {kPutChunk, kPutEnd}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(ask(stranger, op, A({U(1), B(1, 1)})), unknown);
    EXPECT_EQ(ask(stranger, op, T("malformed")), unknown);
    EXPECT_EQ(ask(carol, op, A({U(1), B(1, 1)})), refused(404, kNoUpload));
  }
  // A refused request must not leave a folder behind.
  EXPECT_FALSE(fs::exists(state_.path() / "lent"));
}

TEST_F(LentStorage, ArgumentRefusals) {
  struct Case {
    const char* op;
    CborValue args;
    std::string message;
  };
  // Lengths 31 and 33 sit on either side of the 32 bytes a hash must have. A hash written as 64
  // hex characters is refused too, as are negative and floating-point numbers, even 1.0.
  const std::vector<Case> cases = {
      {kPutBegin, A(), kExpectHashSize},
      {kPutBegin, A({B(31, 1), U(1)}), kExpectHashSize},
      {kPutBegin, A({B(33, 1), U(1)}), kExpectHashSize},
      {kPutBegin, A({T(std::string(64, 'a')), U(1)}), kExpectHashSize},
      {kPutBegin, A({B(32, 1), I(-1)}), kExpectHashSize},
      {kPutBegin, A({B(32, 1), F(1.0)}), kExpectHashSize},
      {kPutBegin, A({B(32, 1)}), kExpectHashSize},
      {kPutBegin, T("not an array"), kExpectHashSize},
      {kPutChunk, A({U(1)}), kExpectIdBytes},
      {kPutChunk, A({I(-1), B(1, 1)}), kExpectIdBytes},
      {kPutChunk, A({U(1), T("bytes")}), kExpectIdBytes},
      {kPutChunk, A({F(1.0), B(1, 1)}), kExpectIdBytes},
      {kPutEnd, A(), kExpectId},
      {kPutEnd, A({T("1")}), kExpectId},
      {kPutEnd, A({I(-1)}), kExpectId},
      {kGet, A({B(31, 1)}), kExpectHash},
      {kGet, A({B(33, 1)}), kExpectHash},
      {kGet, A({T(std::string(64, 'a'))}), kExpectHash},
      {kDelete, A({B(31, 1)}), kExpectHash},
      {kDelete, A(), kExpectHash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + sorv_test::wire(c.args));
    // Alice has a grant, so her requests pass the borrower check and it is the arguments that are
    // refused.
    EXPECT_EQ(ask(alice, c.op, c.args), refused(400, c.message));
  }
  // None of the refused begins may have reserved any room.
  EXPECT_EQ(info(alice), info_of(1000, 0));
}

// ---- info, list and the quota ----

TEST_F(LentStorage, InfoCountsStoredFilesAndOpenUploadsInFull) {
  EXPECT_EQ(info(alice), info_of(1000, 0));
  const uint64_t id = begin(alice, content_of(100));
  EXPECT_EQ(id, 1u);
  // The full 100 announced bytes count from begin on, before a single chunk has arrived. Otherwise
  // several open uploads could together outgrow the quota.
  EXPECT_EQ(info(alice), info_of(1000, 100));
  EXPECT_EQ(info(alice_laptop), info_of(1000, 100));  // the same contact
  EXPECT_EQ(info(bob), info_of(1000, 0));
  EXPECT_EQ(used_bytes(*store_, kAlice), 100u);
}

TEST_F(LentStorage, ListShowsStoredNamesOnly) {
  EXPECT_EQ(ask(alice, kList), "ack " + sorv_test::wire(A()));
  // 0xab has letters in its hex form, so the uppercase name really differs from the lowercase one.
  const Bytes upper_hash(32, 0xab);
  std::string upper = base::to_hex(upper_hash);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write_file(dir(kAlice) / upper, content_of(10));
  // This file and the next are neither stored names nor uploads the store has open. They are not
  // listed and not counted: the used bytes below are 10, not 60.
  write_file(dir(kAlice) / "7.partial", content_of(20));
  write_file(dir(kAlice) / std::string(63, 'a'), content_of(30));
  auto f = frames(alice, kList);
  ASSERT_EQ(outcome(f).substr(0, 3), "ack");
  const auto* items = f.back().get("data")->as_array();
  ASSERT_EQ(items->size(), 1u);
  const CborValue& item = items->front();
  ASSERT_EQ(item.as_map()->size(), 3u);
  // The order of the keys is part of the answer: hash, size, time.
  EXPECT_EQ((*item.as_map())[0].first, T("hash"));
  EXPECT_EQ((*item.as_map())[1].first, T("size"));
  EXPECT_EQ((*item.as_map())[2].first, T("time"));
  EXPECT_EQ(*item.get("hash"), B(upper_hash));
  EXPECT_EQ(*item.get("size"), U(10));
  // The time is in milliseconds. The same moment in seconds would be a thousand times smaller and
  // fail here.
  EXPECT_GT(*item.get("time")->as_u64(), 1600000000000u);
  EXPECT_EQ(info(alice), info_of(1000, 10));
}

TEST_F(LentStorage, BeginTestsTheQuota) {
  ASSERT_EQ(upload(alice, content_of(300)), ok_true());  // U = 300
  // 300 + 701 = 1001 is one byte over the quota of 1000, while the 700 below fills it exactly.
  EXPECT_EQ(ask(alice, kPutBegin, A({B(32, 1), U(701)})), refused(413, kOverQuota));
  // A plain 64-bit sum would wrap, 300 + kMax = 299, and let this through. The check has to hold
  // for such sizes as well.
  EXPECT_EQ(ask(alice, kPutBegin, A({B(32, 1), U(kMax)})), refused(413, kOverQuota));
  // The id is 2, so the two refused begins used up none.
  EXPECT_EQ(begin(alice, content_of(700)), 2u);
  EXPECT_EQ(info(alice), info_of(1000, 1000));
  EXPECT_EQ(ask(alice, kPutBegin, A({B(32, 2), U(1)})), refused(413, kOverQuota));
  // A stored hash needs no room and opens nothing.
  EXPECT_EQ(ask(alice, kPutBegin, A({B(sha(content_of(300))), U(300)})),
            "ack " + sorv_test::wire(M({{"exists", Bool(true)}})));
  EXPECT_EQ(info(alice), info_of(1000, 1000));
  std::vector<std::string> expected = {"2.partial", base::to_hex(sha(content_of(300)))};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(kAlice), expected);
  // A folder at a hash's name is not a stored file.
  fs::create_directories(dir(kBob) / base::to_hex(sha(content_of(5))));
  // Bob's first upload gets id 3, because one counter serves all contacts.
  EXPECT_EQ(begin(bob, content_of(5)), 3u);
}

// ---- uploads ----

TEST_F(LentStorage, EmptyUploads) {
  // Nothing announced and nothing sent still makes a file, named by the SHA-256 of no bytes.
  EXPECT_EQ(end(alice, begin(alice, {})), ok_true());
  EXPECT_EQ(read_all(dir(kAlice) / base::to_hex(sha({}))), Bytes{});
  // Announces 0 bytes under the hash of a one-byte content. The size is met without a chunk, so
  // only the hash check can refuse the end, and the partial file goes with it.
  const uint64_t wrong = begin(alice, content_of(1), 0);
  EXPECT_EQ(end(alice, wrong), refused(400, kMismatch));
  EXPECT_EQ(names(kAlice), (std::vector<std::string>{base::to_hex(sha({}))}));
}

TEST_F(LentStorage, ChunksUpToTheAnnouncedSize) {
  const Bytes content = content_of(100);
  const uint64_t exact = begin(alice, content);
  EXPECT_EQ(chunk(alice, exact, Bytes(content.begin(), content.begin() + 40)), ok_true());
  EXPECT_EQ(chunk(alice, exact, Bytes(content.begin() + 40, content.end())), ok_true());
  EXPECT_EQ(end(alice, exact), ok_true());

  const Bytes other = content_of(100, 7);
  const uint64_t over = begin(alice, other);
  EXPECT_EQ(chunk(alice, over, Bytes(other.begin(), other.begin() + 60)), ok_true());
  // 60 + 41 = 101 is one byte more than announced. The refusal also ends the upload: its partial
  // file is gone, its 100 bytes are free again and a later end finds nothing.
  EXPECT_EQ(chunk(alice, over, content_of(41)), refused(400, kMoreThanAnnounced));
  EXPECT_FALSE(fs::exists(dir(kAlice) / (std::to_string(over) + ".partial")));
  EXPECT_EQ(end(alice, over), refused(404, kNoUpload));
  EXPECT_EQ(info(alice), info_of(1000, 100));
}

TEST_F(LentStorage, UploadsBelongToTheirContact) {
  const Bytes content = content_of(50);
  const uint64_t id = begin(alice, content);
  EXPECT_EQ(chunk(alice, id, Bytes(content.begin(), content.begin() + 20)), ok_true());
  // Bob has a grant and Carol has none, yet both get the answer that an unknown id gets, like id 0
  // below. The upload is tied to the uid that began it, not to the session.
  for (uint64_t session : {bob, carol}) {
    EXPECT_EQ(chunk(session, id, content_of(1)), refused(404, kNoUpload));
    EXPECT_EQ(end(session, id), refused(404, kNoUpload));
  }
  EXPECT_EQ(chunk(alice, 0, content_of(1)), refused(404, kNoUpload));
  EXPECT_EQ(end(alice, 0), refused(404, kNoUpload));
  // Alice's other device goes on where the first stopped.
  EXPECT_EQ(chunk(alice_laptop, id, Bytes(content.begin() + 20, content.end())), ok_true());
  EXPECT_EQ(end(alice_laptop, id), ok_true());
  EXPECT_EQ(read_all(dir(kAlice) / base::to_hex(sha(content))), content);
}

TEST_F(LentStorage, AnEarlyEndDropsTheUpload) {
  const Bytes content = content_of(50);
  const uint64_t id = begin(alice, content);
  // One byte is still to come. The end then refuses, deletes the partial file and gives back all
  // 50 reserved bytes, so the upload can't be continued.
  EXPECT_EQ(chunk(alice, id, Bytes(content.begin(), content.begin() + 49)), ok_true());
  EXPECT_EQ(end(alice, id), refused(400, kMismatch));
  EXPECT_EQ(chunk(alice, id, content_of(1)), refused(404, kNoUpload));
  EXPECT_TRUE(names(kAlice).empty());
  EXPECT_EQ(info(alice), info_of(1000, 0));
}

TEST_F(LentStorage, AFullDiskDuringAChunkLeavesTheUploadToBeResumed) {
  const Bytes content = content_of(900);
  const uint64_t id = begin(alice, content);
  const Bytes first(content.begin(), content.begin() + 300), second(content.begin() + 300, content.begin() + 600),
      third(content.begin() + 600, content.end());
  EXPECT_EQ(chunk(alice, id, first), ok_true());
  env_.fill_disk_after(100);  // part of the next chunk reaches the file
  // Up to 100 of the 300 bytes may be in the file by now, but the upload must still stand at 300
  // received. Sending the same chunk again has to replace that remainder, or the hash and the size
  // of 900 at the end would be wrong.
  EXPECT_EQ(chunk(alice, id, second), refused(500, "write: No space left on device"));
  env_.clear_faults();
  EXPECT_EQ(chunk(alice, id, second), ok_true());
  EXPECT_EQ(chunk(alice, id, third), ok_true());
  EXPECT_EQ(end(alice, id), ok_true());
  const fs::path stored = dir(kAlice) / base::to_hex(sha(content));
  EXPECT_EQ(sha(read_all(stored)), sha(content));
  EXPECT_EQ(fs::file_size(stored), content.size());
}

TEST_F(LentStorage, AFailedRenameAnswers500) {
  env_.fail_rename(std::errc::read_only_file_system);
  EXPECT_EQ(upload(alice, content_of(10)), refused(500, "store: Read-only file system"));
  env_.clear_faults();
  // The partial file stays on disk after the failed rename, but the upload itself is closed, so
  // even an empty chunk finds no id 1.
  EXPECT_EQ(names(kAlice), (std::vector<std::string>{"1.partial"}));
  EXPECT_EQ(chunk(alice, 1, {}), refused(404, kNoUpload));
}

// The borrower is told a file is stored only once the file and then its
// folder are flushed: a power cut after the answer keeps it.
TEST_F(LentStorage, AnUploadIsFlushedWithItsFolderBeforeItsEndAnswers) {
  const Bytes content = content_of(10);
  const uint64_t id = begin(alice, content);
  ASSERT_EQ(chunk(alice, id, content), ok_true());
  // Recording starts after the chunk, so the log covers the work of the end alone.
  env_.record_files();
  std::mutex lock;
  std::condition_variable answered;
  bool done = false;
  auto sink = sdk::make_reply_sink([&](const CborValue& frame) {
    // The answer is marked in the same log as the file operations, which lets their order be
    // compared. The mark comes before done is set, so the log holds it once the wait below
    // returns.
    env_.mark("answered " + outcome({frame}));
    std::lock_guard lk(lock);
    done = true;
    answered.notify_all();
    return base::Status();
  });
  server_.handle(M({{"op", T(kPutEnd)}, {"args", A({U(id)})}, {"id", U(++next_id_)}}), sink, nullptr, alice);
  std::unique_lock lk(lock);
  ASSERT_TRUE(answered.wait_for(lk, sorv_test::scaled(30s), [&] { return done; }));
  // An empty text means that no fault was found in the order of flushes, rename and answer.
  EXPECT_EQ(sorv_test::durable_placement_fault(env_.file_ops(), dir(kAlice) / base::to_hex(sha(content)),
                                               "answered " + ok_true()),
            "");
}

TEST_F(LentStorage, TwoUploadsOfTheSameContentBothEnd) {
  const Bytes content = content_of(64);
  // Both uploads have to begin before either ends, as a begin after the first end would answer
  // {exists: true}. The second end then meets a file already at its name and still succeeds.
  const uint64_t a = begin(alice, content), b = begin(alice_laptop, content);
  EXPECT_EQ(chunk(alice, a, content), ok_true());
  EXPECT_EQ(chunk(alice_laptop, b, content), ok_true());
  EXPECT_EQ(end(alice, a), ok_true());
  EXPECT_EQ(end(alice_laptop, b), ok_true());
  EXPECT_EQ(names(kAlice), (std::vector<std::string>{base::to_hex(sha(content))}));
  EXPECT_EQ(read_all(dir(kAlice) / base::to_hex(sha(content))), content);
}

// ---- reading and deleting ----

TEST_F(LentStorage, GetStreamsPiecesThenFin) {
  // Replaces the quota of 1000 so that a file of kPieceSize + 1 bytes fits.
  grant(kAlice, U(2 * kPieceSize));
  ASSERT_EQ(upload(alice, {}), ok_true());
  auto empty = frames(alice, kGet, A({B(sha({}))}));
  // An empty file sends no sig at all, only the fin.
  EXPECT_EQ(empty.size(), 1u);
  EXPECT_EQ(outcome(empty), "fin");

  // One byte over a piece gives a full piece and a last one of a single byte.
  const Bytes content = content_of(kPieceSize + 1);
  ASSERT_EQ(upload(alice, content), ok_true());
  auto f = frames(alice, kGet, A({B(sha(content))}));
  EXPECT_EQ(outcome(f), "fin");
  auto p = pieces(f);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].size(), kPieceSize);
  EXPECT_EQ(p[1], Bytes{content.back()});
  EXPECT_EQ(store_->streams(kAlice), 0u);

  EXPECT_EQ(ask(alice, kGet, A({B(32, 9)})), refused(404, kNotStored));
  // A folder at the hash's name counts as not stored, so the answer is the same 404.
  fs::create_directories(dir(kAlice) / base::to_hex(Bytes(32, 8)));
  EXPECT_EQ(ask(alice, kGet, A({B(32, 8)})), refused(404, kNotStored));
  // Bob's folder is not Alice's.
  EXPECT_EQ(ask(bob, kGet, A({B(sha(content))})), refused(404, kNotStored));
}

TEST_F(LentStorage, AReadFaultEndsTheStreamWith500) {
  grant(kAlice, U(3 * kPieceSize));
  const Bytes content = content_of(2 * kPieceSize + 5);
  ASSERT_EQ(upload(alice, content), ok_true());
  // Set only after the upload, so the fault meets the download. The first of the three pieces is
  // read whole and the second fails, which makes one sig and one err.
  env_.fail_reads_after(kPieceSize);
  auto f = frames(alice, kGet, A({B(sha(content))}));
  env_.clear_faults();
  EXPECT_EQ(pieces(f).size(), 1u);
  EXPECT_EQ(outcome(f), refused(500, kReadFailed));
  EXPECT_EQ(f.size(), 2u);  // no fin after the error
}

TEST_F(LentStorage, DeleteAnswersTrueWhateverWasThere) {
  const Bytes content = content_of(10);
  ASSERT_EQ(upload(alice, content), ok_true());
  // The delete looks in Bob's own folder, finds nothing there and still answers true, while
  // Alice's file stays.
  EXPECT_EQ(ask(bob, kDelete, A({B(sha(content))})), ok_true());
  EXPECT_EQ(names(kAlice).size(), 1u);
  EXPECT_EQ(ask(alice, kDelete, A({B(sha(content))})), ok_true());
  EXPECT_TRUE(names(kAlice).empty());
  EXPECT_EQ(ask(alice, kDelete, A({B(sha(content))})), ok_true());
}

// ---- limits on what a contact holds open ----

TEST_F(LentStorage, AtMostFourOpenUploadsPerContact) {
  // The begins alternate between Alice's two devices, which shows that the limit counts per
  // contact and not per session.
  for (uint8_t i = 0; i < kMaxOpenUploads; ++i) begin(i % 2 ? alice : alice_laptop, content_of(10, i));
  // Only 40 of the 1000 bytes are reserved, so it is the number of open uploads that refuses this
  // one and not the quota.
  EXPECT_EQ(ask(alice, kPutBegin, A({B(32, 1), U(1)})), refused(503, kTooManyUploads));
  EXPECT_EQ(begin(bob, content_of(1)), kMaxOpenUploads + 1);  // Bob's are his own
  // An end that fails still closes its upload, and that frees a place for the begin below.
  EXPECT_EQ(end(alice, 1), refused(400, kMismatch));
  EXPECT_EQ(begin(alice, content_of(1)), kMaxOpenUploads + 2);
}

TEST_F(LentStorage, AnIdleUploadIsDroppedAfter120Seconds) {
  // The fake clock has to be in use before the uploads begin, so that their idle times are
  // measured on it.
  env_.use_fake_clock();
  const Bytes content = content_of(100);
  const uint64_t idle = begin(alice, content), busy = begin(alice, content_of(100, 1));
  env_.advance(60s);
  EXPECT_EQ(chunk(alice, busy, content_of(10, 1)), ok_true());
  env_.advance(59s);  // idle: 119 s without a chunk
  EXPECT_EQ(info(alice), info_of(1000, 200));
  // This chunk restarts the idle time at second 119. After the next 120 seconds idle has waited
  // exactly 120 and busy, last served at second 60, has waited 179, so both are dropped and their
  // room is free.
  EXPECT_EQ(chunk(alice, idle, Bytes(content.begin(), content.begin() + 10)), ok_true());
  env_.advance(120s);
  EXPECT_EQ(chunk(alice, idle, content_of(1)), refused(404, kNoUpload));
  EXPECT_EQ(end(alice, busy), refused(404, kNoUpload));
  EXPECT_TRUE(names(kAlice).empty());
  EXPECT_EQ(info(alice), info_of(1000, 0));
}

TEST_F(LentStorage, AtMostTwoDownloadsPerContactAtOnce) {
  grant(kAlice, U(4 * kPieceSize));
  const Bytes content = content_of(2 * kPieceSize);
  ASSERT_EQ(upload(alice, content), ok_true());
  HeldStreams streams;
  const CborValue args = A({B(sha(content))});
  // The held streams are never read, so they keep both places. They come from two devices and
  // still count against one contact.
  frames(alice, kGet, args, streams.hook());
  frames(alice_laptop, kGet, args, streams.hook());
  ASSERT_TRUE(streams.wait(2));
  EXPECT_EQ(ask(alice, kGet, args), refused(503, kTooManyStreams));
  // The limit on downloads leaves the other methods working.
  EXPECT_EQ(ask(alice, kList).substr(0, 3), "ack");
  // One stream runs to its end: its place is free once the end is read,
  // before its last frame leaves and while its source is still held, so a
  // borrower who has the end can ask again at once.
  {
    std::lock_guard lk(streams.lock);
    auto& [reply, items] = streams.held.front();
    size_t n = 0;
    while (items()) ++n;
    EXPECT_EQ(n, 2u);
  }
  // Admitted although the second held stream is still open, because the finished one no longer
  // counts.
  auto f = frames(alice, kGet, args);
  EXPECT_EQ(outcome(f), "fin");
  EXPECT_EQ(pieces(f).size(), 2u);
}

// ---- the start ----

TEST(LentStart, RemovesPartialFilesOfBorrowerFoldersOnly) {
  sorv_test::TempDir state;
  const fs::path lent = state.path() / "lent";
  const fs::path borrower = lent / base::to_hex(Bytes(32, 1));
  const fs::path other = lent / base::to_hex(Bytes(32, 2));
  const std::vector<fs::path> gone = {borrower / "1.partial", borrower / "17.partial", other / "3.partial"};
  // The cleanup looks only at files directly inside a borrower's folder and takes the ending
  // exactly as written. A partial file in the root or one folder deeper stays, as do those with
  // uppercase or further letters at the end.
  const std::vector<fs::path> kept = {lent / "9.partial", borrower / "deeper" / "2.partial",
                                      borrower / std::string(64, 'a'), borrower / "1.PARTIAL",
                                      borrower / "1.partial.x"};
  for (const auto& p : gone) write_file(p, {});
  for (const auto& p : kept) write_file(p, {});
  services::Services s;
  s.state_dir = state.path();
  auto store = remove_partial_uploads(s, std::make_shared<backend::SharedState>());
  EXPECT_EQ(store->root(), lent);
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  // The counter does not continue from the names on disk: it starts at 1 although 17.partial was
  // there.
  EXPECT_EQ(store->next_id(), 1u);

  sorv_test::TempDir empty;
  s.state_dir = empty.path();
  remove_partial_uploads(s, std::make_shared<backend::SharedState>());
  // A start without a lent folder must not create one.
  EXPECT_FALSE(fs::exists(empty.path() / "lent"));
}

TEST_F(LentStorage, AfterARestartIdsBeginAgainAndOldOnesAreUnknown) {
  // Two uploads are left open, so the new store finds 1.partial and 2.partial in Alice's folder.
  const uint64_t old = begin(alice, content_of(10));
  ASSERT_EQ(old, 1u);
  ASSERT_EQ(begin(alice, content_of(10, 1)), 2u);
  // A new process: the store is made again over the same folder.
  sdk::RpcServer fresh;
  const uint64_t session = fresh.open_session();
  store_ = remove_partial_uploads(services_, page_.shared());
  StoreDeps deps;
  deps.store = store_;
  // The new server has a single session, so each lookup can answer Alice.
  deps.peers = [](uint64_t) { return std::optional(peer_of(kAlice, 1)); };
  deps.runtime = &runtime_;
  register_store_methods(fresh, deps);
  // Making the store again has removed both partial files.
  EXPECT_TRUE(names(kAlice).empty());
  Answer chunk_answer;
  // Id 2 was open in the old store. The new one keeps no record of it, so the chunk is refused.
  fresh.handle(M({{"op", T(kPutChunk)}, {"args", A({U(2), B(1, 1)})}, {"id", U(1)}}), chunk_answer.sink(), nullptr,
               session);
  EXPECT_EQ(outcome(chunk_answer.frames()), refused(404, kNoUpload));
  Answer begin_answer;
  fresh.handle(M({{"op", T(kPutBegin)}, {"args", A({B(32, 1), U(1)})}, {"id", U(2)}}), begin_answer.sink(), nullptr,
               session);
  ASSERT_TRUE(begin_answer.wait());
  // Id 1 is given out a second time, now for a different upload.
  EXPECT_EQ(outcome(begin_answer.frames()), "ack " + sorv_test::wire(M({{"id", U(1)}})));
}

}  // namespace
}  // namespace lent_storage_test
}  // namespace lending
