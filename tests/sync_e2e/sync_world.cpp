/*
 * Drives two running apps, Alice's and Bob's, through their pages and checks that documents,
 * files, cards, forum posts, searches and backups pass between them. For each user, register_app
 * goes first: it creates the process object, gets the app approved and granted, and stops it
 * again, after which start_app starts that same object and opens the page that carries the calls.
 * The Pair checks write on one side and poll the other until a deadline, with converged comparing
 * the hashes of a whole tree. shared_discussion_arrives sets shared_, unshared_ and messages_,
 * which later checks read, so it has to run before them.
 */
#include "sync_world.hpp"

#include <sys/wait.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/crypto.hpp"
#include "base/hex.hpp"

namespace sync_e2e {

using Clock = std::chrono::steady_clock;
using sorv_test::AdminClient;

namespace {

CborValue text(std::string s) { return CborValue::text(std::move(s)); }
CborValue bytes(base::ByteView b) { return CborValue::bytes(b); }
// Entries are appended in the order given; keys are neither sorted nor merged here, so a key
// written twice is passed on twice.
CborValue map(std::vector<std::pair<std::string, CborValue>> entries) {
  CborValue::Map m;
  for (auto& [k, v] : entries) m.emplace_back(CborValue::text(k), std::move(v));
  return CborValue::map(std::move(m));
}

// Takes the pointer that get() returns, so a missing field and a field of another type both give
// the fallback. A caller that expects 0 has to pass another fallback, or a missing field would
// look like the right answer.
uint64_t u64_or(const CborValue* v, uint64_t fallback = 0) {
  return v && v->as_u64() ? *v->as_u64() : fallback;
}

// A 256×256 picture of noise as a JPEG, padded with comment segments to
// exactly `size` bytes (at least its bare size and 4 bytes more).
base::Bytes noise_jpeg(size_t size, uint32_t seed) {
  // The pixels follow from the seed alone: the generator wraps modulo 2^32 and its top byte is
  // used, since the high bits of such a generator vary more than the low ones. The same seed
  // therefore gives the same picture in both encode runs below, and different seeds give files
  // with different content hashes.
  constexpr unsigned kSide = 256;
  std::vector<uint8_t> pixels(size_t{kSide} * kSide * 3);
  uint32_t x = seed;
  for (auto& p : pixels) {
    x = x * 1664525u + 1013904223u;
    p = static_cast<uint8_t>(x >> 24);
  }
  // Encodes the same pixels with `padding` extra bytes of comment segments. Padding must be 0 or
  // at least 4, because a segment cannot be smaller than its head and `padding - 4` would wrap
  // around.
  auto encode = [&](size_t padding) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long n = 0;
    // With a null buffer the library allocates the memory itself and sets buf and n when
    // compression finishes. Destroying the compressor does not release that buffer, hence the
    // separate free after the bytes are copied.
    jpeg_mem_dest(&c, &buf, &n);
    c.image_width = kSide;
    c.image_height = kSide;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    // A segment is its 4-byte head and at most 65,533 bytes of text.
    const std::vector<uint8_t> filler(65533, ' ');
    // Markers have to be written after jpeg_start_compress and before the first scanline, so the
    // padding goes in here.
    while (padding > 0) {
      size_t body = std::min<size_t>(65533, padding - 4);
      // A remainder of 1 to 3 bytes could not hold another segment head, so this segment gives up
      // 4 bytes to the next one. For padding 65,539 the body would be 65,533 and leave 2; cut to
      // 65,529 it leaves 6, which the next round writes as a head and 2 bytes of text.
      if (const size_t rest = padding - 4 - body; rest > 0 && rest < 4) body -= 4;
      jpeg_write_marker(&c, JPEG_COM, filler.data(), static_cast<unsigned>(body));
      padding -= body + 4;
    }
    std::vector<JSAMPROW> rows(kSide);
    for (unsigned y = 0; y < kSide; ++y) rows[y] = &pixels[size_t{y} * kSide * 3];
    while (c.next_scanline < c.image_height) jpeg_write_scanlines(&c, &rows[c.next_scanline], kSide - c.next_scanline);
    // Finishing flushes the last bytes and settles n, so the copy may only be made afterwards.
    jpeg_finish_compress(&c);
    base::Bytes out(buf, buf + n);
    jpeg_destroy_compress(&c);
    std::free(buf);
    return out;
  };
  // The first run measures the picture without padding, the second adds the exact difference. When
  // the size asked for is too small the result is empty, so callers check the size or the hash
  // they get from it.
  const size_t bare = encode(0).size();
  return size >= bare + 4 ? encode(size - bare) : base::Bytes{};
}

// The signal's name, or "" for anything else.
std::string signal_name(const CborValue& s) {
  // A signal is read as an array whose first element is the name. Anything of another shape gives
  // a name that matches none of those waited for, so such signals are passed over without an
  // error.
  const auto* a = s.as_array();
  return a && !a->empty() && a->front().as_text() ? *a->front().as_text() : "";
}
// The signal's first argument, or null.
CborValue signal_arg(const CborValue& s) {
  const auto* a = s.as_array();
  return a && a->size() > 1 ? (*a)[1] : CborValue::null();
}

}  // namespace

// Waits for a signal with this name whose first argument satisfies `match`, ignoring the first
// `from` signals. Callers take `from` from signals().size() before they trigger the event, so an
// earlier signal of the same name cannot satisfy the wait; 0 accepts one that has already come.
bool wait_page_signal(User& user, size_t from, const std::string& name,
                      const std::function<bool(const CborValue&)>& match, std::chrono::milliseconds limit) {
  // Counts the signals offered to the predicate. The increment comes first in the condition, so
  // skipped and unrelated signals count too; this relies on wait_signal offering each signal once,
  // from the oldest on.
  size_t index = 0;
  return user.page->wait_signal(
      [&](const CborValue& s) { return index++ >= from && signal_name(s) == name && match(signal_arg(s)); }, limit);
}

std::string User::hex() const { return base::to_hex(uid); }

std::string hex_of(const base::Id32& id) { return base::to_hex(base::ByteView(id)); }
std::string hex_of(base::ByteView b) { return base::to_hex(b); }

// Anything but a byte string of exactly the id's length gives an id of zeros rather than an error.
// As Pair::call returns null after a failed call, a failed document.add ends up as such an id,
// with the failure already recorded by call.
base::Id32 id_of(const CborValue& v) {
  base::Id32 id{};
  if (const auto* b = v.as_bytes(); b && b->size() == id.size()) std::copy(b->begin(), b->end(), id.begin());
  return id;
}

// Logs in to the core as its admin and keeps the host id and port for later use. The ASSERT macros
// only leave this function, so a caller has to wrap it in ASSERT_NO_FATAL_FAILURE to stop on a
// failure.
void CoreSide::open() {
  auto a = AdminClient::login(core->socket_path());
  ASSERT_TRUE(a.ok()) << a.error().display() << core->output();
  admin = std::move(a).value();
  auto host = call("host.get", {});
  ASSERT_TRUE(host.ok() && host->get("hid") && host->get("port")) << core->output();
  hid = *host->get("hid")->as_bytes();
  // A port of another type becomes 0, which the assertion below rejects along with a real 0.
  port = host->get("port")->as_u64().value_or(0);
  ASSERT_GT(port, 0u) << host->debug();
}

sdk::ClientResult<CborValue> CoreSide::call(const char* op, CborValue::Array args) {
  return admin->app().client().one_shot(op, CborValue::array(std::move(args)));
}

// Polls app.list until the app is offline or the limit has passed. The list is read before the
// clock is checked, so there is at least one look even with a limit of zero.
bool wait_app_offline(AdminClient& admin, const base::Id32& app_id, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  const base::Bytes want(app_id.begin(), app_id.end());
  for (;;) {
    // A failed or malformed answer leaves this true, so the wait goes on instead of taking an
    // error for offline.
    bool online = true;
    auto list = admin.app().client().one_shot("app.list", CborValue::array());
    if (list.ok() && list->as_array()) {
      // With a proper list, an app that is not in it counts as offline.
      online = false;
      for (const auto& a : *list->as_array()) {
        const auto* ssid = a.get("ssid");
        const auto* on = a.get("online");
        // A listed app without a readable online flag counts as online, so only a clear false ends
        // the wait.
        if (ssid && ssid->as_bytes() && *ssid->as_bytes() == want) online = !on || !on->as_bool() || *on->as_bool();
      }
    }
    if (!online) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Brings a user's app to the state where it can simply be started: approved by the core, granted
// to the user, with contacts set. The process has to be running first, because the approval
// answers the request it makes on its first start.
void register_app(AdminClient& admin, User& user, const std::string& core_socket, const std::string& session_bus) {
  user.proc = std::make_unique<QuorinProcess>(user.name, core_socket, session_bus);
  ASSERT_TRUE(user.proc->start().ok());
  auto approved = admin.approve_when_pending(kStart);
  ASSERT_TRUE(approved.ok()) << approved.error().display();
  // Exactly one approval is expected; another number would mean that this app was not the only one
  // pending, or that none was.
  ASSERT_EQ(approved.value(), 1) << user.proc->output();
  auto app_id = user.proc->app_id(kStart);
  ASSERT_TRUE(app_id.ok()) << app_id.error().text;
  auto granted = admin.grant(*app_id, user.uid);
  ASSERT_TRUE(granted.ok()) << granted.error().display();
  auto contacts = admin.set_contacts(*app_id, user.uid);
  ASSERT_TRUE(contacts.ok()) << contacts.error().display();
  // The start URL shows that the app came up fully with its grant, so it is not stopped halfway
  // through its first start.
  auto url = user.proc->start_url(kStart);
  ASSERT_TRUE(url.ok()) << url.error().text;
  user.proc->stop();
  // The core may notice the end of the connection later than the process ends. Waiting here keeps
  // a later start from overlapping with an entry that still shows this first run as online.
  ASSERT_TRUE(wait_app_offline(admin, *app_id, kStart)) << user.name;
}

// Starts the process without opening a page. Requires register_app to have created user.proc; the
// same object serves each later start, so marks taken in its output before a restart stay usable
// after it.
void start_program(User& user) {
  ASSERT_TRUE(user.proc->start().ok());
  auto url = user.proc->start_url(kStart);
  ASSERT_TRUE(url.ok()) << url.error().text;
}

// Starts the program and opens its page, replacing user.page. Signals counted on an earlier page
// do not carry over, so marks in signals() have to be taken again after a restart.
void start_app(User& user) {
  ASSERT_NO_FATAL_FAILURE(start_program(user));
  auto page = user.proc->open_page(kStart);
  ASSERT_TRUE(page.ok()) << page.error().text;
  user.page = std::move(page).value();
  // One call with an answer shows that the page really reaches the core before a check relies on
  // it.
  auto status = user.page->call("core.status");
  ASSERT_TRUE(status.ok()) << status.error().display() << "\n" << user.proc->output() << "\n" << user.proc->stacks();
}

void stop_app(User& user) {
  // The page is dropped before the process is stopped, so no page is left connected to a process
  // that is going away.
  user.page.reset();
  const int status = user.proc->stop();
  // Both a signal death and a non-zero exit code count as failures. It is an EXPECT, so the caller
  // carries on, and the restart checks still get to their next start.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << user.name << " ended with " << status << "\n"
                                                            << user.proc->output();
}

// ---- the pair's means ----------------------------------------------------------

CborValue Pair::call(User& user, const std::string& op, CborValue args) {
  // A failed call is recorded as a test failure here and turned into null, so callers can use the
  // value directly. Where a failure is expected or should be retried, the checks use page->call
  // instead.
  auto answer = user.page->call(op, std::move(args));
  EXPECT_TRUE(answer.ok()) << user.name << " " << op << ": " << answer.error().display();
  return answer.ok() ? std::move(answer).value() : CborValue::null();
}

// Adds a discussion as Alice and returns its id. With Bob it lists him as a member and shares it
// with him; without him it is shared with Alice herself alone, which the checks use for content
// that must stay or that Bob is to be invited to later.
base::Id32 Pair::discussion(const std::string& name, bool with_bob, bool deletable) {
  auto member = [](const User& u, const char* role) {
    return map({{"userId", bytes(u.uid)}, {"role", text(role)}});
  };
  CborValue::Array members{member(alice_, "admin")};
  if (with_bob) members.push_back(member(bob_, "member"));
  CborValue share = with_bob ? map({{"users", map({{bob_.hex(), map({{"license", text("SRL")}})}})}})
                             : map({{"self", CborValue::boolean(true)}});
  CborValue::Map comment_rules{{text("$create"), text("any")}, {text("*"), text("uid")}};
  // Without this entry the rules for comments name no delete rule of their own; the search check
  // asks for it because it deletes a message later.
  if (deletable) comment_rules.emplace_back(text("$delete"), text("uid"));
  CborValue doc = map({{"name", text(name)},
                       {"members", CborValue::array(std::move(members))},
                       {"share", std::move(share)},
                       {"write", map({{"*", text("uid")}, {"$child", map({{"comment", CborValue::map(std::move(comment_rules))}})}})}});
  return id_of(call(alice_, "document.add", CborValue::array({bytes(alice_.uid), text("discussion"), std::move(doc)})));
}

// The content of a comment, without an author. Its share only refers to the parent, so who
// receives a comment is settled by the discussion it belongs to; the backup check uses the same
// content for Bob's own comments.
CborValue Pair::message_doc(const base::Id32& root, const std::string& body) {
  return map({{"parent", bytes(base::ByteView(root))},
              {"comment", text(body)},
              {"share", map({{"ref", text("parent")}})}});
}

base::Id32 Pair::message(const base::Id32& root, const std::string& body) {
  return id_of(
      call(alice_, "document.add", CborValue::array({bytes(alice_.uid), text("comment"), message_doc(root, body)})));
}

// Collects the hashes of the root, of the documents listed under it and of all their edits as one
// set, which makes two devices comparable regardless of the order they received things in. It
// works in two passes: list the documents page by page, then ask for their edits in batches.
std::set<std::string> Pair::tree_hashes(User& user, const base::Id32& root) {
  std::vector<base::Id32> members{root};
  for (uint64_t skip = 0;;) {
    auto page = user.page->call(
        "debug.ds.list",
        CborValue::array({CborValue::null(), map({{"parent", bytes(base::ByteView(root))},
                                                  {"limit", CborValue::uinteger(200)},
                                                  {"skip", CborValue::uinteger(skip)}})}));
    // A failed page ends the listing with what has been gathered so far. While polling Bob this
    // just gives a smaller set, which converged takes as not there yet.
    if (!page.ok() || !page->get("items") || !page->get("items")->as_array()) break;
    for (const auto& item : *page->get("items")->as_array())
      if (item.get("hash")) members.push_back(id_of(*item.get("hash")));
    // Advances by the number of items received rather than by the limit, so a short page skips
    // nothing. For 700 messages the pages start at 0, 200, 400 and 600.
    skip += page->get("items")->as_array()->size();
    const auto* more = page->get("more");
    if (!more || !more->as_bool() || !*more->as_bool()) break;
  }
  // A document's own hash is its first entry; its edits follow.
  std::set<std::string> out;
  constexpr size_t kBatch = 100;
  // Each batch is one call_all. The 701 documents of the large tree need eight: seven of 100 and a
  // last one of 1.
  for (size_t at = 0; at < members.size(); at += kBatch) {
    std::vector<std::pair<std::string, CborValue>> calls;
    for (size_t i = at; i < std::min(members.size(), at + kBatch); ++i)
      calls.emplace_back("debug.document.edits",
                         CborValue::array({bytes(base::ByteView(members[i])), CborValue::uinteger(100000)}));
    size_t index = 0;
    for (auto& answer : user.page->call_all(std::move(calls), kStart)) {
      // Answers are matched to documents by position, so the index has to advance before the
      // `continue` below; otherwise each answer after a missing document would be credited to the
      // wrong one.
      const size_t i = index++;
      // A document not there yet is not found; anything else is a fault.
      if (!answer.ok()) {
        EXPECT_EQ(answer.error().code, 404) << user.name << " debug.document.edits: " << answer.error().display();
        continue;
      }
      // The document's own hash goes in as soon as the document is found, so a document without
      // edits counts as well.
      out.insert(base::to_hex(base::ByteView(members[at + i])));
      EXPECT_TRUE(answer->get("edits") && answer->get("edits")->as_array()) << answer->debug();
      if (!answer->get("edits") || !answer->get("edits")->as_array()) continue;
      for (const auto& e : *answer->get("edits")->as_array())
        if (e.get("hash") && e.get("hash")->as_bytes()) out.insert(base::to_hex(*e.get("hash")->as_bytes()));
    }
  }
  return out;
}

// Counts a discussion's documents as the device's own list reports them, the discussion included:
// with three messages the answer is 3 + 1 = 4. A root that is not in the list gives 0, as does a
// failed call, so 0 means not there yet and 1 means the root alone. One request replaces the many
// of tree_hashes.
uint64_t Pair::children(User& user, const base::Id32& root) {
  auto listed = user.page->call("debug.ds.list", CborValue::array({text("discussion"), map({{"limit", CborValue::uinteger(200)}})}));
  if (!listed.ok() || !listed->get("items") || !listed->get("items")->as_array()) return 0;
  for (const auto& item : *listed->get("items")->as_array()) {
    if (!item.get("hash") || id_of(*item.get("hash")) != root) continue;
    uint64_t n = 0;
    if (const auto* kids = item.get("children"); kids && kids->as_array())
      for (const auto& k : *kids->as_array()) n += u64_or(k.get("count"));
    return n + 1;  // the root itself
  }
  return 0;
}

// Waits until Bob holds exactly the hashes that Alice holds. Her side is read once at the start,
// so whatever should arrive must be written before the call, and she must not change the tree
// meanwhile. On failure both logs go into the report.
bool Pair::converged(const base::Id32& root, std::chrono::milliseconds limit) {
  const std::set<std::string> want = tree_hashes(alice_, root);
  const uint64_t want_children = children(alice_, root);
  // The limit is the time allowed without progress, not the total. Each time Bob holds more than
  // before the deadline moves on, so a large tree may take longer than `limit` as long as it keeps
  // arriving.
  auto until = Clock::now() + limit;
  uint64_t seen = 0;
  size_t seen_hashes = 0;
  for (;;) {
    // idle_ is an optional hook that the polling loops call on each round; it may be unset, hence
    // the test before the call.
    if (idle_) idle_();
    const uint64_t now = children(bob_, root);
    if (now > seen) {
      seen = now;
      until = Clock::now() + limit;
    }
    // The cheap count comes first and the hashes are fetched only once the count is reached, so
    // the many edit requests are not repeated while documents are still missing.
    if (now >= want_children) {
      const auto held = tree_hashes(bob_, root);
      // Equality of the sets is required, so a hash that Bob has and Alice lacks fails the check
      // as much as a missing one.
      if (held == want) return true;
      // Once all documents are there the count stands still and only edits can still arrive;
      // growth of the hash set then moves the deadline. This is the case after quick edits to an
      // existing discussion.
      if (held.size() > seen_hashes) {
        seen_hashes = held.size();
        until = Clock::now() + limit;
      }
    }
    if (Clock::now() > until) {
      ADD_FAILURE() << "Bob holds " << now << " of the " << want_children << " documents of tree " << hex_of(root)
                    << "\n--- Alice\n"
                    << alice_.proc->output() << "\n--- Bob\n"
                    << bob_.proc->output();
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Gives the output lines that begin with `prefix`, from the position `from`, which callers take
// from output().size() before the action they watch.
std::vector<std::string> Pair::lines(User& user, const std::string& prefix, size_t from) {
  std::vector<std::string> out;
  for (auto& l : user.proc->lines(from))
    if (l.rfind(prefix, 0) == 0) out.push_back(std::move(l));
  return out;
}

std::optional<std::string> Pair::wait_line(User& user, const std::string& prefix, const std::string& containing,
                                           size_t from, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    // The output is read before the clock, so a line already printed is found even when the limit
    // is short. The first line that fits is returned, which for a resumed pull is the earliest one
    // after the mark.
    for (auto& l : lines(user, prefix, from))
      if (l.find(containing) != std::string::npos) return l;
    if (Clock::now() > until) return std::nullopt;
    if (idle_) idle_();
    std::this_thread::sleep_for(50ms);
  }
}

// ---- the checks ------------------------------------------------------------------

void Pair::shared_discussion_arrives() {
  // The unshared one first: by the time the shared one has arrived, the
  // other had every chance to arrive too.
  unshared_ = discussion("Diary", false);
  message(unshared_, "only mine");
  shared_ = discussion("Trip", true);
  for (int i = 0; i < 3; ++i) messages_.push_back(message(shared_, "message " + std::to_string(i)));
  // The discussion and three messages, none edited yet, make 4 hashes. Checking Alice first keeps
  // a fault in writing from showing up as a fault in syncing.
  ASSERT_EQ(tree_hashes(alice_, shared_).size(), 4u);
  ASSERT_TRUE(converged(shared_));

  // Bob's page: the discussion among his, with its three messages.
  CborValue listed = call(bob_, "discussion.list", CborValue::array({bytes(bob_.uid)}));
  ASSERT_TRUE(listed.as_array()) << listed.debug();
  bool found = false;
  // Bob may have other discussions, so only the presence of this one is checked, not the length of
  // the list.
  for (const auto& d : *listed.as_array()) found = found || (d.get("hash") && id_of(*d.get("hash")) == shared_);
  EXPECT_TRUE(found) << listed.debug();
  EXPECT_EQ(children(bob_, shared_), 4u);
  for (size_t i = 0; i < messages_.size(); ++i) {
    CborValue m = call(bob_, "document.get", CborValue::array({bytes(base::ByteView(messages_[i]))}));
    ASSERT_TRUE(m.get("comment")) << m.debug();
    // messages_ holds the ids in the order they were written, so position i must carry the text
    // "message i".
    EXPECT_EQ(*m.get("comment")->as_text(), "message " + std::to_string(i));
  }
}

// Has to run after shared_discussion_arrives, which creates both discussions and waits for the
// shared one. It looks from both ends: Bob must get null for the document, and Alice must not have
// logged a pull of its tree.
void Pair::unshared_discussion_stays() {
  EXPECT_TRUE(call(bob_, "document.get", CborValue::array({bytes(base::ByteView(unshared_))})).is_null());
  // The log names a root by the first 12 hex digits of its id, hence the cut.
  EXPECT_TRUE(lines(alice_, "[sync] pull root=" + hex_of(unshared_).substr(0, 12)).empty()) << alice_.proc->output();
}

void Pair::quick_edits_arrive_in_few_pulls() {
  // Pull lines that Bob printed before this point belong to earlier syncs and must not be counted.
  const size_t mark = bob_.proc->output().size();
  const size_t held = tree_hashes(alice_, shared_).size();
  std::vector<std::pair<std::string, CborValue>> edits;
  // All ten edits set the same field of the same document, so they add hashes without adding
  // documents.
  for (int i = 0; i < 10; ++i)
    edits.emplace_back("document.edit",
                       CborValue::array({bytes(alice_.uid), bytes(base::ByteView(shared_)),
                                         map({{"$set", map({{"description", text("edit " + std::to_string(i))}})}})}));
  for (auto& answer : alice_.page->call_all(std::move(edits)))
    ASSERT_TRUE(answer.ok()) << answer.error().display();
  // Each edit has to add one hash of its own at Alice, so after four existing hashes there are 14.
  // Were edits merged at the source, the pull count below would say nothing.
  ASSERT_EQ(tree_hashes(alice_, shared_).size(), held + 10);
  ASSERT_TRUE(converged(shared_));
  CborValue doc = call(bob_, "document.get", CborValue::array({bytes(base::ByteView(shared_))}));
  CborValue own = call(alice_, "document.get", CborValue::array({bytes(base::ByteView(shared_))}));
  ASSERT_TRUE(doc.get("description") && own.get("description")) << doc.debug();
  // Compared with Alice's value rather than with "edit 9", so the check holds whichever of the
  // edits supplies the final value.
  EXPECT_EQ(doc.get("description")->debug(), own.get("description")->debug());
  // A pull line names the peer as <Bob's uid>(…)><Alice's uid>(…)@…
  std::string from_alice = ">";
  from_alice += alice_.short_hex();
  size_t pulls = 0;
  for (const auto& l : lines(bob_, "[sync] pull from ", mark))
    if (l.find(from_alice) != std::string::npos) ++pulls;
  // How many notices fall within one run depends on how busy the machine
  // is; that notices during a run give one more run, not one each, is the
  // engine's own test. Here only what holds for any timing: no edit costs
  // more than a pull.
  EXPECT_GE(pulls, 1u);
  EXPECT_LE(pulls, 10u) << bob_.proc->output().substr(mark);
}

void Pair::restart_resumes_from_the_cursor() {
  stop_app(bob_);
  // Marked after Bob has stopped, so the pull line found below comes from his new start and not
  // from his earlier run.
  const size_t mark = alice_.proc->output().size();
  // Written while Bob is not running, so it can reach him only through a pull after his restart.
  const base::Id32 added = message(shared_, "while Bob was away");
  messages_.push_back(added);
  ASSERT_NO_FATAL_FAILURE(start_app(bob_));

  // Cursors are flushed when a pull run ends, not at exit; if Bob was
  // stopped while a run from the quick edits was still going, he asks again
  // from the last flushed cursor. Either way he resumes: from a stored
  // cursor, for fewer envelopes than the whole tree, the new one among them.
  const std::string prefix = "[sync] pull root=" + hex_of(shared_).substr(0, 12) + " since=";
  // The line is read at Alice, who answers the pull, and therefore shows what Bob really asked
  // for.
  auto line = wait_line(alice_, prefix, " items", mark);
  ASSERT_TRUE(line) << alice_.proc->output().substr(mark);
  // stoull stops at the first character that is not a digit, so the rest of the line does no harm.
  // A value of 0 would mean that Bob started over from the beginning.
  const uint64_t since = std::stoull(line->substr(prefix.size()));
  EXPECT_GT(since, 0u) << *line;
  // The searched text is a space, an arrow and a space. The arrow takes three bytes in UTF-8,
  // which makes five in all, so the number begins at `arrow + 5`.
  const size_t arrow = line->find(" \xe2\x86\x92 ");
  ASSERT_NE(arrow, std::string::npos) << *line;
  const size_t items = std::stoull(line->substr(arrow + 5));
  EXPECT_GE(items, 1u) << *line;
  // A pull from the start would bring the whole tree. After the first two syncing checks and this
  // message that is 4 + 10 + 1 = 15 hashes, so a resumed pull has to bring fewer.
  EXPECT_LT(items, tree_hashes(alice_, shared_).size()) << *line;
  ASSERT_TRUE(converged(shared_));
}

void Pair::large_tree_arrives_in_pages() {
  // 700 messages of 8,000 characters: past 5 MiB of envelopes, so the
  // answers come in pages under the frame limit.
  const size_t marks[2] = {alice_.proc->output().size(), bob_.proc->output().size()};
  const base::Id32 root = discussion("Archive", true);
  // With nine digits and a space in front, each message comes to 7,990 + 10 = 8,000 characters,
  // and 700 of them to 5,600,000, against 5,242,880 for 5 MiB.
  const std::string filler(7990, 'x');
  constexpr int kMessages = 700;
  constexpr int kBatch = 25;
  for (int at = 0; at < kMessages; at += kBatch) {
    std::vector<std::pair<std::string, CborValue>> adds;
    for (int i = at; i < std::min(kMessages, at + kBatch); ++i) {
      std::string head = std::to_string(i);
      // Pads the number to nine digits, so 42 becomes 000000042; messages are all equally long and
      // no two are the same.
      head.insert(0, 9 - head.size(), '0');
      adds.emplace_back("document.add", CborValue::array({bytes(alice_.uid), text("comment"),
                                                          message_doc(root, head + " " + filler)}));
    }
    for (auto& answer : alice_.page->call_all(std::move(adds), kStart))
      ASSERT_TRUE(answer.ok()) << answer.error().display();
    if (idle_) idle_();
  }
  // Bob may already be pulling while Alice writes, so the recorded time is what syncing still
  // needs after the last write, not the time for the whole tree.
  const auto written = Clock::now();
  ASSERT_TRUE(converged(root));
  ::testing::Test::RecordProperty(
      "large_tree_convergence_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - written).count()));
  EXPECT_EQ(children(bob_, root), kMessages + 1u);
  int i = 0;
  for (User* u : {&alice_, &bob_}) {
    // Arriving in the end is not enough: a send that failed and was repeated would also converge.
    // Both logs are therefore searched for signs that an answer did not fit or could not be sent.
    for (const auto& l : u->proc->lines(marks[i++]))
      for (const char* bad : {"rpc_app: peer.send failed", "frame too large", "answer too large"})
        EXPECT_EQ(l.find(bad), std::string::npos) << u->name << ": " << l;
  }
}

void Pair::forum_posts_and_comments_cross() {
  // The licence made by Alice, together with the same title and description, is given to both
  // users. Both must arrive at the same key, since posts and comments are looked up by it.
  const CborValue keyed = call(alice_, "forum.key", CborValue::array({map({{"title", text("Test")}, {"description", text("")}})}));
  ASSERT_TRUE(keyed.get("license")) << keyed.debug();
  const CborValue license = *keyed.get("license");
  CborValue keys[2];
  int i = 0;
  for (User* u : {&alice_, &bob_}) {
    CborValue followed = call(*u, "forum.follow", CborValue::array({map({{"uid", bytes(u->uid)}, {"title", text("Test")},
                                                       {"description", text("")}, {"license", license}})}));
    ASSERT_TRUE(followed.get("key")) << followed.debug();
    keys[i++] = *followed.get("key");
  }
  ASSERT_EQ(keys[0].debug(), keys[1].debug());
  const CborValue key = keys[0];

  const CborValue posted = call(alice_, "forum.post", CborValue::array({map({{"uid", bytes(alice_.uid)}, {"key", key},
                                                          {"title", text("Hello")}, {"body", text("first")}})}));
  // Accepts the hash either as a field of a map or as the whole answer. The pointer leads into
  // `posted`, so the value is copied into `post` before further use.
  const CborValue* post_hash = posted.get("hash") ? posted.get("hash") : &posted;
  ASSERT_TRUE(post_hash->as_bytes()) << posted.debug();
  const CborValue post = *post_hash;

  // Bob's list shows Alice's post once forum sync has brought it.
  auto listed_post = [&]() -> std::optional<CborValue> {
    // Calls the page directly, so a failure during the wait means not listed yet and is tried
    // again rather than recorded.
    auto posts = bob_.page->call("forum.posts", CborValue::array({map({{"uid", bytes(bob_.uid)}, {"key", key}})}));
    if (!posts.ok()) return std::nullopt;
    const CborValue* items = posts->as_array() ? &*posts : posts->get("items");
    if (!items || !items->as_array()) return std::nullopt;
    for (const auto& p : *items->as_array())
      if (p.get("hash") && p.get("hash")->debug() == post.debug()) return p;
    return std::nullopt;
  };
  auto until = Clock::now() + kStep;
  std::optional<CborValue> seen;
  // The list is asked before the clock is read, so it is looked at once in any case, and `seen`
  // keeps the entry for the checks below.
  while (!(seen = listed_post()) && Clock::now() < until) {
    if (idle_) idle_();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(seen) << "Alice's post never listed at Bob\n" << bob_.proc->output();
  ASSERT_TRUE(seen->get("commentCount") && seen->get("withdrawn")) << seen->debug();
  EXPECT_EQ(seen->get("commentCount")->as_u64(), std::optional<uint64_t>(0));
  // A flag that is not a boolean is taken as true, so it fails the comparison instead of passing
  // for not withdrawn.
  EXPECT_EQ(seen->get("withdrawn")->as_bool() ? *seen->get("withdrawn")->as_bool() : true, false);

  call(bob_, "forum.comment",
       CborValue::array({map({{"uid", bytes(bob_.uid)}, {"key", key}, {"post", post}, {"body", text("second")}})}));
  until = Clock::now() + kStep;
  bool crossed = false;
  while (!crossed && Clock::now() < until) {
    auto comments =
        alice_.page->call("forum.comments", CborValue::array({map({{"uid", bytes(alice_.uid)}, {"post", post}})}));
    if (comments.ok()) {
      const CborValue* items = comments->as_array() ? &*comments : comments->get("items");
      // Searching the printed entry finds the text wherever the answer carries it. The post itself
      // uses only "Hello" and "first", so it cannot be mistaken for Bob's comment.
      if (items && items->as_array())
        for (const auto& c : *items->as_array()) crossed = crossed || c.debug().find("second") != std::string::npos;
    }
    if (!crossed) {
      if (idle_) idle_();
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(crossed) << "Bob's comment never listed at Alice\n" << alice_.proc->output();
}

// Reads the user's pullRoots from the appState documents on the device and returns their keys.
// Calls that fail and fields that are missing contribute nothing, so the result can be polled
// while the state is still being written.
std::set<std::string> Pair::pull_roots(User& user) {
  std::set<std::string> out;
  auto listed = user.page->call("debug.ds.list", CborValue::array({text("appState")}));
  const CborValue* items = listed.ok() ? listed->get("items") : nullptr;
  if (!items || !items->as_array()) return out;
  for (const auto& item : *items->as_array()) {
    if (!item.get("hash")) continue;
    auto doc = user.page->call("document.get", CborValue::array({*item.get("hash")}));
    // The device may list appState documents of other users as well; only those of this user
    // count.
    if (!doc.ok() || !doc->get("uid") || !doc->get("uid")->as_bytes() || *doc->get("uid")->as_bytes() != user.uid)
      continue;
    const CborValue* settings = doc->get("settings");
    const CborValue* roots = settings ? settings->get("pullRoots") : nullptr;
    if (roots && roots->as_map())
      for (const auto& [k, v] : *roots->as_map())
        if (k.as_text()) out.insert(*k.as_text());
  }
  return out;
}

void Pair::invitee_is_admitted_and_receives_the_context() {
  const auto limit = sorv_test::scaled(20s);
  // Waits until `done` holds; false when it does not within the limit.
  auto eventually = [&](const std::function<bool()>& done) {
    // The condition is tested before the deadline, so it is tried at least once.
    const auto until = Clock::now() + limit;
    for (;;) {
      if (done()) return true;
      if (Clock::now() > until) return false;
      if (idle_) idle_();
      std::this_thread::sleep_for(100ms);
    }
  };
  auto outputs = [&] { return "\n--- Alice\n" + alice_.proc->output() + "\n--- Bob\n" + bob_.proc->output(); };

  const CborValue license = map({{"license", text("SRL")}});
  // Bob shares his profile with Alice. Its id comes back twice later: in the accepted invitation
  // and in the member entry that Alice writes.
  const base::Id32 profile = id_of(call(
      bob_, "document.add",
      CborValue::array({bytes(bob_.uid), text("profile"),
                        map({{"alias", text("Bob")}, {"share", map({{"users", map({{alice_.hex(), license}})}})}})})));
  // Created without Bob, so he can get the discussion only through the invitation. With its two
  // messages it holds three documents.
  const base::Id32 chat = discussion("Invited", false);
  for (const char* m : {"welcome", "agenda"}) message(chat, m);

  // The content the page's invitation form gives `document.add`.
  const CborValue invitation_doc =
      map({{"context", bytes(base::ByteView(chat))},
           {"contextType", text("discussion")},
           {"contextName", text("Invited")},
           {"invitee", bytes(bob_.uid)},
           {"status", text("pending")},
           {"write", map({{"*", text("uid")},
                          {"status", text("invitee")},
                          {"profileHash", text("invitee")},
                          {"$delete", CborValue::array({text("uid"), text("invitee")})}})},
           {"share", map({{"users", map({{alice_.hex(), license}, {bob_.hex(), license}})}})}});
  const base::Id32 invitation =
      id_of(call(alice_, "document.add", CborValue::array({bytes(alice_.uid), text("invite"), invitation_doc})));

  // Bob's page lists the invitation, pending.
  auto listed_status = [&]() -> std::string {
    auto listed = bob_.page->call("invite.list", CborValue::array());
    if (!listed.ok() || !listed->as_array()) return "";
    for (const auto& i : *listed->as_array())
      if (i.get("hash") && id_of(*i.get("hash")) == invitation && i.get("status") && i.get("status")->as_text())
        return *i.get("status")->as_text();
    return "";
  };
  ASSERT_TRUE(eventually([&] { return listed_status() == "pending"; })) << "the invitation never reached Bob"
                                                                        << outputs();

  const CborValue accepted = call(bob_, "invite.accept", CborValue::array({bytes(bob_.uid), bytes(base::ByteView(invitation))}));
  EXPECT_EQ(accepted.debug(), map({{"accepted", CborValue::boolean(true)}, {"context", bytes(base::ByteView(chat))}}).debug());
  // Accepting changes Bob's own copy at once, so this is read without waiting; so is the new pull
  // root, through which he asks for the discussion.
  const CborValue at_bob = call(bob_, "document.get", CborValue::array({bytes(base::ByteView(invitation))}));
  ASSERT_TRUE(at_bob.get("status") && at_bob.get("profileHash")) << at_bob.debug();
  EXPECT_EQ(*at_bob.get("status"), text("accepted"));
  EXPECT_EQ(*at_bob.get("profileHash"), bytes(base::ByteView(profile)));
  EXPECT_TRUE(pull_roots(bob_).count(hex_of(chat)));

  // Alice's device admits Bob, as Alice.
  auto admitted = [&] {
    auto doc = alice_.page->call("document.get", CborValue::array({bytes(base::ByteView(chat))}));
    const CborValue* members = doc.ok() ? doc->get("members") : nullptr;
    if (!members || !members->as_array()) return false;
    // The first entry with Bob's id decides. It has to carry both the profile hash from the
    // invitation and the role of a plain member, so a bare entry does not count as admission.
    for (const auto& m : *members->as_array())
      if (m.get("userId") && *m.get("userId") == bytes(bob_.uid))
        return m.get("profileHash") && *m.get("profileHash") == bytes(base::ByteView(profile)) && m.get("role") &&
               *m.get("role") == text("member");
    return false;
  };
  ASSERT_TRUE(eventually(admitted)) << "Alice never admitted Bob" << outputs();
  const CborValue edits = call(alice_, "debug.document.edits", CborValue::array({bytes(base::ByteView(chat))}));
  const CborValue* list = edits.get("edits");
  ASSERT_TRUE(list && list->as_array() && !list->as_array()->empty()) << edits.debug();
  // The edit list is taken as newest first, so its front is the edit that admitted Bob. Its author
  // and each signer have to be Alice, since Bob may accept but may not add himself.
  const CborValue& newest = list->as_array()->front();
  ASSERT_TRUE(newest.get("uid") && newest.get("signed") && newest.get("signed")->as_array()) << newest.debug();
  EXPECT_EQ(*newest.get("uid"), bytes(alice_.uid));
  for (const auto& sig : *newest.get("signed")->as_array()) EXPECT_EQ(*sig.get("uid"), bytes(alice_.uid));

  // The discussion and both comments reach Bob; Alice pulls Bob's profile.
  EXPECT_TRUE(converged(chat, limit));
  EXPECT_EQ(children(bob_, chat), 3u);
  EXPECT_TRUE(eventually([&] { return pull_roots(alice_).count(hex_of(profile)) > 0; }))
      << "Bob's profile is no pull root of Alice's" << outputs();
}

void Pair::attached_files_cross() {
  // The returned test keeps its own copy of the hash, so it stays valid after the string it was
  // made from is gone. Signals carry the hash as text, unlike the documents, which hold bytes.
  auto of_hash = [](const std::string& h) {
    return [h](const CborValue& m) { return m.get("hash") && m.get("hash")->as_text() && *m.get("hash")->as_text() == h; };
  };
  auto ingest = [&](const base::Bytes& content, const std::string& name) {
    const std::filesystem::path path = alice_.proc->state().parent_path() / name;
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete before the app is told to read it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                 static_cast<std::streamsize>(content.size()));
    CborValue ingested = call(alice_, "file.ingest", CborValue::array({text(path.string())}));
    return ingested.get("hash") && ingested.get("hash")->as_text() ? *ingested.get("hash")->as_text() : "";
  };
  const base::Bytes photo = noise_jpeg(1u << 20, 1);
  // noise_jpeg returns an empty result when it cannot reach the size, which this catches before
  // the file is used.
  ASSERT_EQ(photo.size(), 1u << 20);
  const std::string h = ingest(photo, "photo.jpg");
  // A SHA-256-sized hash of 32 bytes is 64 hex digits; a failed ingest gives an empty text and
  // stops the check here.
  ASSERT_EQ(h.size(), 64u);
  const std::string later = ingest(noise_jpeg(200000, 2), "later.jpg");
  ASSERT_EQ(later.size(), 64u);

  // Alice's message names the photo; Bob's sync brings the message, and his
  // scan the photo.
  const size_t bob_seen = bob_.page->signals().size();
  CborValue doc = message_doc(shared_, "a photo");
  // message_doc gives a finished value, so its fields are copied into a map that can take the list
  // of files.
  CborValue::Map fields = *doc.as_map();
  fields.emplace_back(text("files"), CborValue::array({map({{"hash", bytes(*base::from_hex(h))},
                                                            {"name", text("photo.jpg")},
                                                            {"type", text("image/jpeg")}})}));
  const base::Id32 posted = id_of(call(alice_, "document.add",
                                       CborValue::array({bytes(alice_.uid), text("comment"), CborValue::map(fields)})));
  messages_.push_back(posted);
  ASSERT_TRUE(wait_page_signal(bob_, bob_seen, "download.complete", of_hash(h), kStep)) << bob_.proc->output();
  CborValue listed = call(bob_, "transfer.list", CborValue::array());
  ASSERT_TRUE(listed.get(h)) << listed.debug();
  EXPECT_EQ(listed.get(h)->get("status")->debug(), text("completed").debug());
  auto small = bob_.page->get("/image/" + h + "/small");
  ASSERT_TRUE(small.ok()) << small.error().text;
  EXPECT_EQ(small->status, 200);
  ASSERT_GE(small->body.size(), 3u);
  // A JPEG begins with ff d8 and the ff of its next marker, so these three bytes show that a
  // picture came back and not an error page.
  EXPECT_EQ(base::Bytes(small->body.begin(), small->body.begin() + 3), (base::Bytes{0xff, 0xd8, 0xff}));
  // Alice's upload may have ended before Bob's signal was seen, so her signals are searched from
  // the first one on.
  EXPECT_TRUE(wait_page_signal(alice_, 0, "upload.progress",
                               [&](const CborValue& m) {
                                 return of_hash(h)(m) && m.get("done") && m.get("done")->as_bool() &&
                                        *m.get("done")->as_bool();
                               },
                               kStep));

  // Bob's page asks who holds the photo: Alice, as his peers list her.
  CborValue online = call(bob_, "peers.online", CborValue::array());
  ASSERT_TRUE(online.as_array()) << online.debug();
  // Points into `online`, which therefore has to stay alive while the peer's fields are read.
  const CborValue* alice_peer = nullptr;
  for (const auto& p : *online.as_array())
    if (!alice_peer && p.get("ruid") && p.get("ruid")->as_bytes() && *p.get("ruid")->as_bytes() == alice_.uid)
      alice_peer = &p;
  ASSERT_TRUE(alice_peer) << online.debug();
  // The peer list names the ids ruid, rhid and rsid, while files.heldBy takes them as uid, hid and
  // sid, so they are renamed here.
  const CborValue described = map({{"uid", *alice_peer->get("ruid")}, {"hid", *alice_peer->get("rhid")},
                                   {"sid", *alice_peer->get("rsid")}});
  CborValue held = call(bob_, "files.heldBy",
                        CborValue::array({CborValue::array({bytes(*base::from_hex(h))}), CborValue::array({described})}));
  // The answer repeats the description and adds two fields. The comparison goes by the printed
  // form, so the fields are put together in that same order.
  CborValue::Map want = *described.as_map();
  want.emplace_back(text("online"), CborValue::boolean(true));
  want.emplace_back(text("held"), CborValue::array({text(h)}));
  EXPECT_EQ(held.debug(), CborValue::array({CborValue::map(want)}).debug());

  // Alice goes: Bob's fetch of her other file waits for her.
  size_t seen = bob_.page->signals().size();
  stop_app(alice_);
  // Bob must know that Alice is gone before he asks for the file; otherwise his fetch might still
  // try her and not end in download.nopeer.
  ASSERT_TRUE(wait_page_signal(bob_, seen, "peer.offline", [](const CborValue&) { return true; }, kStep));
  call(bob_, "transfer.add", CborValue::array({text(later)}));
  ASSERT_TRUE(wait_page_signal(bob_, seen, "download.nopeer", of_hash(later), kStep)) << bob_.proc->output();
  // A new mark, so that the online and complete signals below can only stem from Alice's return.
  seen = bob_.page->signals().size();
  ASSERT_NO_FATAL_FAILURE(start_app(alice_));
  ASSERT_TRUE(wait_page_signal(bob_, seen, "peer.online", [](const CborValue&) { return true; }, kStep));
  ASSERT_TRUE(wait_page_signal(bob_, seen, "download.complete", of_hash(later), kStep)) << bob_.proc->output();
  listed = call(bob_, "transfer.list", CborValue::array());
  ASSERT_TRUE(listed.get(later)) << listed.debug();
  // The one attempt while Alice was away counts as the retry; the download after her return adds
  // no further one.
  EXPECT_EQ(listed.get(later)->get("retryCount")->debug(), CborValue::uinteger(1).debug());
  EXPECT_EQ(listed.get(later)->get("status")->debug(), text("completed").debug());

  // Bob again: everything named is held, so nothing is queued.
  stop_app(bob_);
  // Bob's process has ended, so the output past this point belongs to the new start alone.
  const size_t mark = bob_.proc->output().size();
  ASSERT_NO_FATAL_FAILURE(start_app(bob_));
  // His sync has run once Alice is among his peers again (her coming online
  // may come before his page listens).
  auto lists_alice = [&] {
    auto peers = bob_.page->call("peers.online");
    if (!peers.ok() || !peers->as_array()) return false;
    for (const auto& p : *peers->as_array())
      if (p.get("ruid") && p.get("ruid")->as_bytes() && *p.get("ruid")->as_bytes() == alice_.uid) return true;
    return false;
  };
  const auto until = Clock::now() + kStep;
  while (!lists_alice() && Clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(lists_alice()) << bob_.proc->output().substr(mark);
  listed = call(bob_, "transfer.list", CborValue::array());
  // The list is a map by hash. Empty means that neither of the two earlier transfers came back
  // after the restart.
  EXPECT_TRUE(listed.as_map() && listed.as_map()->empty()) << listed.debug();
  EXPECT_TRUE(lines(bob_, "[transfer] auto-enqueued", mark).empty()) << bob_.proc->output().substr(mark);
}

void Pair::channel_card_reaches_bob_and_leaves() {
  // Cards are found by discovery, so a card waits at most 20 s for Bob's
  // next discovery pass rather than one step.
  const auto card_wait = sorv_test::scaled(20s);
  const CborValue channel = call(alice_, "document.add",
                                 CborValue::array({bytes(alice_.uid), text("channel"),
                                                   map({{"name", text(" Alice's clips ")},
                                                        {"share", map({{"public", map({{"license", text("SRL")}})}})},
                                                        {"write", map({{"*", text("uid")}, {"$delete", text("uid")}})}})}));
  ASSERT_TRUE(channel.as_bytes()) << channel.debug();
  const CborValue ensured = call(alice_, "card.ensure", CborValue::array({bytes(alice_.uid), channel}));
  ASSERT_TRUE(ensured.get("outcome") && ensured.get("card")) << ensured.debug();
  EXPECT_EQ(ensured.get("outcome")->debug(), text("created").debug());
  // The card's hash is kept in printed form, since it is only ever compared with other printed
  // hashes.
  const std::string card = ensured.get("card")->debug();

  // The card as Bob's `card.list` shows it, if it does.
  auto listed = [&]() -> std::optional<CborValue> {
    auto cards = bob_.page->call("card.list", CborValue::array({map({{"limit", CborValue::uinteger(500)}})}));
    if (!cards.ok() || !cards->as_array()) return std::nullopt;
    for (const auto& c : *cards->as_array())
      if (c.get("hash") && c.get("hash")->debug() == card) return c;
    return std::nullopt;
  };
  auto wait_until = [&](auto done) {
    const auto until = Clock::now() + card_wait;
    while (!done() && Clock::now() < until) {
      if (idle_) idle_();
      std::this_thread::sleep_for(100ms);
    }
    // Tests once more after the loop, so success in the last pause still counts. `done` can
    // therefore run again after it has held and has to bear repetition.
    return done();
  };
  std::optional<CborValue> seen;
  ASSERT_TRUE(wait_until([&] { return (seen = listed()).has_value(); }))
      << "Alice's card never listed at Bob\n" << bob_.proc->output();
  ASSERT_TRUE(seen->get("title")) << seen->debug();
  EXPECT_EQ(seen->get("title")->debug(), text("Alice's clips").debug());

  call(alice_, "document.delete", CborValue::array({bytes(alice_.uid), channel}));
  // card.ensure compares the card with its channel as it is now: the same call that created the
  // card retires it once the channel is deleted.
  const CborValue retired = call(alice_, "card.ensure", CborValue::array({bytes(alice_.uid), channel}));
  ASSERT_TRUE(retired.get("outcome")) << retired.debug();
  EXPECT_EQ(retired.get("outcome")->debug(), text("retired").debug());
  EXPECT_TRUE(wait_until([&] { return !listed().has_value(); }))
      << "Alice's retired card still listed at Bob\n" << bob_.proc->output();
}

}  // namespace sync_e2e

namespace sync_e2e {

namespace {

// The hashes and types of a `search` answer, in order.
std::vector<std::pair<std::string, std::string>> hits_of(const CborValue& answer) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!answer.as_array()) return out;
  for (const auto& h : *answer.as_array()) {
    const CborValue* hash = h.get("hash");
    const CborValue* type = h.get("docType");
    out.emplace_back(hash && hash->as_bytes() ? base::to_hex(*hash->as_bytes()) : "<none>",
                     type && type->as_text() ? *type->as_text() : "<none>");
  }
  return out;
}

}  // namespace

void Pair::search_follows_synced_documents() {
  // Shared with Bob, and with the delete rule that the second half needs.
  const base::Id32 planning = discussion("Quarterly planning", true, true);
  const base::Id32 draft = message(planning, "budget draft attached");
  ASSERT_TRUE(converged(planning));
  using Hits = std::vector<std::pair<std::string, std::string>>;
  // Searches for the beginning of a word, "quart" for "Quarterly", and expects this one hit alone.
  // There is no waiting: once the tree has arrived it must be searchable.
  EXPECT_EQ(hits_of(call(bob_, "search", CborValue::array({text("quart")}))),
            (Hits{{hex_of(planning), "discussion"}}));
  const CborValue comments = map({{"types", CborValue::array({text("comment")})}});
  EXPECT_EQ(hits_of(call(bob_, "search", CborValue::array({text("budg"), comments}))),
            (Hits{{hex_of(draft), "comment"}}));

  call(alice_, "document.delete", CborValue::array({bytes(alice_.uid), bytes(base::ByteView(draft))}));
  const auto until = Clock::now() + kStep;
  Hits left;
  for (;;) {
    left = hits_of(call(bob_, "search", CborValue::array({text("budg"), comments})));
    // Deleting is synced like any other change, so Bob may still find the message for a while.
    // Leaving the loop with the last hits lets the assertion below decide between success and
    // timeout.
    if (left.empty() || Clock::now() > until) break;
    if (idle_) idle_();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(left.empty()) << "Bob still finds the deleted message\n--- Bob\n" << bob_.proc->output();
}

// ---- storage lent between the two ---------------------------------------------

void Pair::backup_goes_to_a_lending_contact(const std::function<void()>& new_bob_device) {
  // 64 MiB, or 67,108,864 bytes, which leaves ample room for the one backup of a little over 1
  // MiB.
  constexpr uint64_t kQuota = 64ull << 20;
  const CborValue yes = CborValue::boolean(true);
  EXPECT_EQ(call(alice_, "lending.set", CborValue::array({bytes(alice_.uid), bytes(bob_.uid), CborValue::uinteger(kQuota)}))
                .debug(),
            yes.debug());

  // Alice's entry among Bob's lenders, or null.
  auto alice_lends = [this]() -> std::optional<CborValue> {
    const CborValue lenders = call(bob_, "storage.lenders", CborValue::array());
    if (const auto* list = lenders.as_array())
      for (const auto& l : *list)
        if (const CborValue* uid = l.get("uid"); uid && uid->as_bytes() && *uid->as_bytes() == alice_.uid) return l;
    return std::nullopt;
  };
  const auto lender = alice_lends();
  ASSERT_TRUE(lender.has_value()) << "Bob does not see Alice lend";
  EXPECT_EQ(u64_or(lender->get("quota")), kQuota);
  // The fallback of 1 makes a missing field fail; with 0 it would pass for an unused quota.
  EXPECT_EQ(u64_or(lender->get("used"), 1), 0u);
  // Copied because `lender` describes only this moment, while the host id is needed again for the
  // export and, after Alice's restart, for the restore.
  const CborValue alice_host = *lender->get("hid");

  // Bob's words, a discussion of his with three comments, and a file.
  const CborValue shown = call(bob_, "backup.setup", CborValue::array());
  const CborValue* words = shown.get("words");
  ASSERT_TRUE(words && words->as_array() && words->as_array()->size() == 12) << shown.debug();
  CborValue::Array pairs;
  // Positions count from 0, so these are the second, the sixth and the last of the twelve words.
  // Each is sent with the word at that position.
  for (uint64_t position : {1, 5, 11})
    pairs.push_back(CborValue::array({CborValue::uinteger(position), (*words->as_array())[position]}));
  call(bob_, "backup.confirm", CborValue::array({CborValue::array(pairs)}));
  // Shared with Bob alone, so finding it on his new device later shows that it came out of the
  // backup and not through syncing with Alice.
  const base::Id32 root = id_of(call(
      bob_, "document.add",
      CborValue::array({bytes(bob_.uid), text("discussion"),
                        map({{"name", text("Bob's notes")},
                             {"members", CborValue::array({map({{"userId", bytes(bob_.uid)}, {"role", text("admin")}})})},
                             {"share", map({{"self", yes}})},
                             {"write", map({{"*", text("uid")}, {"$child", map({{"comment", map({{"$create", text("uid")}, {"*", text("uid")}})}})}})}})})));
  for (const char* body : {"one", "two", "three"})
    call(bob_, "document.add", CborValue::array({bytes(bob_.uid), text("comment"), message_doc(root, body)}));
  const std::filesystem::path attachment = bob_.proc->state().parent_path() / "notes.jpg";
  const base::Bytes picture = noise_jpeg(1u << 20, 3);
  std::ofstream(attachment, std::ios::binary)
      .write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
  const CborValue ingested = call(bob_, "file.ingest", CborValue::array({text(attachment.string())}));
  const std::string picture_hash = ingested.get("hash") && ingested.get("hash")->as_text() ? *ingested.get("hash")->as_text() : "";
  ASSERT_FALSE(picture_hash.empty()) << ingested.debug();
  // The words joined by single spaces are all that the new device gets from the old one, so they
  // are kept here before the old device stops.
  std::string phrase;
  for (const auto& w : *words->as_array()) phrase += (phrase.empty() ? "" : " ") + *w.as_text();

  const CborValue export_to = CborValue::array({bytes(bob_.uid), bytes(alice_.uid), alice_host});
  const CborValue answer = call(bob_, "backup.exportTo", export_to);
  const uint64_t size = u64_or(answer.get("size"));
  // The backup contains the picture of 1,048,576 bytes as well as the documents, so it has to be
  // larger than the picture alone.
  ASSERT_GT(size, picture.size()) << answer.debug();

  // Alice holds exactly that file, named by its content.
  const std::filesystem::path held = alice_.proc->state() / "lent" / bob_.hex();
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(held)) files.push_back(e.path());
  // The folder is Alice's storage for this one borrower; a second file would mean that something
  // was left over from the export.
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  const base::Bytes stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored.size(), size);
  // The name is the SHA-256 of the stored bytes, so this also shows that the file arrived
  // unchanged.
  EXPECT_EQ(files[0].filename().string(), hex_of(base::ByteView(base::sha256(stored))));

  // Bob's device recorded it.
  const CborValue hosts = call(bob_, "appState.hosts", CborValue::array({bytes(bob_.uid)}));
  const CborValue* record = nullptr;
  if (const auto* list = hosts.as_array())
    for (const auto& h : *list)
      if (const CborValue* status = h.get("status"))
        if (const CborValue* backups = status->get("backups")) record = backups->get(files[0].filename().string());
  ASSERT_NE(record, nullptr) << hosts.debug();
  EXPECT_EQ(u64_or(record->get("size")), size);
  EXPECT_EQ(record->get("lender") ? record->get("lender")->debug() : "", bytes(alice_.uid).debug());

  // Bob's list of backups shows it at Alice, made by this device; its state
  // follows Alice: stopped, lending nothing, lending again.
  const std::string hash_hex = files[0].filename().string();
  auto entry_at_alice = [&]() -> std::optional<CborValue> {
    const CborValue listed = call(bob_, "backup.list", CborValue::array({bytes(bob_.uid)}));
    if (const auto* list = listed.as_array())
      for (const auto& e : *list)
        if (const CborValue* h = e.get("hash"); h && h->as_bytes() && hex_of(*h->as_bytes()) == hash_hex &&
                                                e.get("uid") && e.get("uid")->debug() == bytes(alice_.uid).debug())
          return e;
    return std::nullopt;
  };
  auto state_becomes = [&](const std::string& want) {
    const auto until = Clock::now() + kStep;
    std::string state;
    for (;;) {
      const auto e = entry_at_alice();
      // A missing entry or state becomes "no entry", and the last state seen is returned, so a
      // failed comparison shows where it got stuck.
      state = e && e->get("state") && e->get("state")->as_text() ? *e->get("state")->as_text() : "no entry";
      if (state == want || Clock::now() > until) break;
      if (idle_) idle_();
      std::this_thread::sleep_for(100ms);
    }
    return state;
  };
  {
    const auto e = entry_at_alice();
    ASSERT_TRUE(e.has_value()) << call(bob_, "backup.list", CborValue::array({bytes(bob_.uid)})).debug();
    EXPECT_EQ(e->get("state")->debug(), text("available").debug());
    const CborValue* made_by = e->get("madeBy");
    ASSERT_NE(made_by, nullptr) << e->debug();
    EXPECT_EQ(made_by->get("self") ? made_by->get("self")->debug() : "", yes.debug());
  }
  ASSERT_NO_FATAL_FAILURE(stop_app(alice_));
  EXPECT_EQ(state_becomes("offline"), "offline");
  ASSERT_NO_FATAL_FAILURE(start_app(alice_));
  EXPECT_EQ(state_becomes("available"), "available");
  call(alice_, "lending.set", CborValue::array({bytes(alice_.uid), bytes(bob_.uid), CborValue::uinteger(0)}));
  // A quota of 0 ends the lending without giving up the stored file: after the quota is set again
  // the same backup becomes available.
  EXPECT_EQ(state_becomes("notLending"), "notLending");
  call(alice_, "lending.set", CborValue::array({bytes(alice_.uid), bytes(bob_.uid), CborValue::uinteger(kQuota)}));
  EXPECT_EQ(state_becomes("available"), "available");

  // A new device of Bob's, with nothing but his words, restores from Alice.
  ASSERT_NO_FATAL_FAILURE(stop_app(bob_));
  // The caller supplies the new device. On return bob_ has to have a running process and an open
  // page again, since the calls below go through them.
  ASSERT_NO_FATAL_FAILURE(new_bob_device());
  {
    // The new device has to find Alice first; until it lists her as a lender there is no one to
    // restore from.
    const auto until = Clock::now() + kStep;
    while (!alice_lends() && Clock::now() < until) {
      if (idle_) idle_();
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(alice_lends().has_value()) << "the new device does not see Alice lend";
  // Marked before the restore starts, as its signals may come while the call is still being
  // answered.
  const size_t seen = bob_.page->signals().size();
  auto restored = bob_.page->call(
      "backup.restoreFrom",
      CborValue::array({bytes(alice_.uid), alice_host, CborValue::bytes(*base::from_hex(hash_hex)), text(phrase)}),
      kStart);
  ASSERT_TRUE(restored.ok()) << restored.error().display() << "\n" << bob_.proc->output();
  EXPECT_TRUE(restored->get("accepted")) << restored->debug();
  ASSERT_TRUE(wait_page_signal(bob_, seen, "backup.restore.files", [](const CborValue&) { return true; }, kStart))
      << bob_.proc->output();
  // The downloaded file goes once the file pass is over, which the signal
  // reports first.
  const auto incoming = bob_.proc->state() / "incoming-backup.sbk";
  {
    const auto until = Clock::now() + kStep;
    while (std::filesystem::exists(incoming) && Clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(std::filesystem::exists(incoming));
  // One root and three comments make 4, counted on a device that never saw them being written.
  EXPECT_EQ(children(bob_, root), 4u) << "the discussion and its three comments";
  base::Bytes fetched;
  auto got = bob_.page->get("/file/" + picture_hash, {},
                            [&](base::ByteView piece) { fetched.insert(fetched.end(), piece.begin(), piece.end()); },
                            kStart);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got->status, 200);
  // Compared as a plain condition, so a failure prints the size and not a megabyte of bytes.
  EXPECT_TRUE(fetched == picture) << "the attachment differs after the restore (" << fetched.size() << " bytes)";

  // Removed: the folder goes, Bob no longer sees her lend, and his next
  // export is refused.
  EXPECT_EQ(call(alice_, "lending.remove", CborValue::array({bytes(alice_.uid), bytes(bob_.uid)})).debug(), yes.debug());
  // Checked without waiting: the folder has to be gone by the time the call has answered.
  EXPECT_FALSE(std::filesystem::exists(held));
  EXPECT_FALSE(alice_lends().has_value());
  // Goes to the page directly because the refusal is the expected result, and Pair::call would
  // record it as a failure. The arguments are those of the export that succeeded before.
  auto refused = bob_.page->call("backup.exportTo", export_to);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "rpc error 404: that contact is not online, or does not lend storage to you");
}

}  // namespace sync_e2e
