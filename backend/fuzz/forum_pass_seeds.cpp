// Writes the forum pass target's seeds into the folder given: pages of a
// peer's two forums as its serving side answers them (posts and comments by
// the peer and by a third author, signed with the fixed test key), whole,
// split across pages, and among failed calls; a thread of replies,
// cross-posts and statements; and forum.sync requests a peer sends.
//   seeds_backend-forum-pass fuzz/corpus/forum_pass
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "document-store/sqlite.hpp"
#include "forum_pass_world.hpp"
#include "forums/sync.hpp"
#include "sorv-sync/page.hpp"

namespace {

using base::Bytes;
using cbor::CborValue;

Bytes record(uint8_t kind, const Bytes& bytes) {
  Bytes r = {kind, static_cast<uint8_t>(bytes.size() >> 8), static_cast<uint8_t>(bytes.size())};
  r.insert(r.end(), bytes.begin(), bytes.end());
  return r;
}

Bytes page(std::span<const store::Envelope> envelopes) {
  return cbor::encode_to_vec(sorv_sync::protocol::envelopes_to_value(envelopes));
}

void write(const std::string& dir, const std::string& name, std::initializer_list<Bytes> records) {
  Bytes all;
  for (const auto& r : records) all.insert(all.end(), r.begin(), r.end());
  std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(all.data(), 1, all.size(), f) != all.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

template <typename R>
auto must(R r) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <forum_pass corpus>\n", argv[0]);
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("forum-pass-seeds-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::vector<std::vector<store::Envelope>> served;
  {
    Bytes key(32, 0x6b);
    auto sql = must(sqlite::SqlitePersistence::open_encrypted(dir / "ds.db", base::SecretBytes<32>(key.data())));
    store::Store st(sql);
    forum_pass::prepare(st);
    for (int i = 0; i < 2; i++) {
      const base::Id32 f = forum_pass::forum(i);
      must(forum_pass::follow(st, forum_pass::kPeer, f));
      base::Id32 p = must(forum_pass::post(st, forum_pass::kPeer, f, "first post " + std::to_string(i)));
      must(forum_pass::comment(st, 0x33, f, p, "a comment"));
      base::Id32 q = must(forum_pass::post(st, 0x33, f, "second post"));
      must(forum_pass::comment(st, forum_pass::kPeer, f, q, "an answer"));
      forums::ServeRequest req{forum_pass::uid(forum_pass::kPeer), forum_pass::uid(forum_pass::kLocal), {}};
      req.args.key = f;
      auto answer = forums::serve_forum_sync(st, req);
      if (!answer.ok() || answer->empty()) {
        std::fprintf(stderr, "forum %d: nothing served\n", i);
        return 1;
      }
      served.push_back(std::move(answer).value());
    }
    // A thread in the first forum that walks what the serving side decides
    // record by record: replies on replies, a cross-post of a stored post,
    // and marks on a post, a comment and a person.
    const base::Id32 f = forum_pass::forum(0);
    // All by the peer, whose own records are what it serves as they are.
    const uint8_t by = forum_pass::kPeer;
    const base::Id32 p = must(forum_pass::post(st, by, f, "thread"));
    const base::Id32 c1 = must(forum_pass::comment(st, by, f, p, "first"));
    const base::Id32 c2 = must(forum_pass::comment(st, by, f, p, "reply", &c1));
    const base::Id32 c3 = must(forum_pass::comment(st, by, f, p, "reply to the reply", &c2));
    must(forum_pass::cross_post(st, by, f, p, "carried over"));
    must(forum_pass::statement(st, by, f, "forumPost", base::ByteView(p)));
    must(forum_pass::statement(st, by, f, "forumComment", base::ByteView(c3)));
    must(forum_pass::statement(st, by, f, "identity", base::ByteView(forum_pass::uid(0x33))));
    forums::ServeRequest req{forum_pass::uid(forum_pass::kPeer), forum_pass::uid(forum_pass::kLocal), {}};
    req.args.key = f;
    auto answer = forums::serve_forum_sync(st, req);
    if (!answer.ok()) {
      std::fprintf(stderr, "thread: %s\n", answer.error().message.c_str());
      return 1;
    }
    const std::vector<store::Envelope>& all = *answer;
    // Only the thread: what follows the first forum's first records.
    if (all.size() != served[0].size() + 8) {
      std::fprintf(stderr, "thread: %zu records served\n", all.size());
      return 1;
    }
    std::vector<store::Envelope> thread(all.begin() + static_cast<std::ptrdiff_t>(served[0].size()), all.end());
    served.push_back(std::move(thread));
  }
  std::filesystem::remove_all(dir);

  const std::string out = argv[1];
  const Bytes empty = page({});
  const auto& a = served[0];
  const auto& b = served[1];
  const size_t half = a.size() / 2;
  write(out, "both-forums", {record(0, page(a)), record(0, empty), record(0, page(b)), record(0, empty)});
  write(out, "split-pages", {record(0, page(std::span(a).first(half))), record(0, page(std::span(a).subspan(half))),
                             record(0, empty), record(0, page(b))});
  write(out, "too-large-then-next-forum", {record(1, {0x01}), record(0, page(b)), record(0, empty)});
  write(out, "failure-ends-the-pass", {record(0, page(a)), record(1, {0x00}), record(0, page(b))});
  // A last byte too short for a record picks what is served back after the
  // pass (forum_pass_fuzz.cpp): the first forum to the peer, two at most,
  // and the second to a stranger, one at most.
  write(out, "both-forums-served-to-peer",
        {record(0, page(a)), record(0, empty), record(0, page(b)), record(0, empty), Bytes{0x48}});
  // The thread alone, served back to the local identity with no limit,
  // then the forum.sync requests a peer sends: the thread's forum from its
  // start and with a limit, from an unknown session, and a malformed one.
  const auto& t = served[2];
  write(out, "thread-served-to-local", {record(0, page(t)), record(0, empty), Bytes{0x6a}});
  auto request = [](const CborValue& args) { return cbor::encode_to_vec(args); };
  const CborValue key0 = CborValue::bytes(base::ByteView(forum_pass::forum(0)));
  const CborValue limit2 = CborValue::map({{CborValue::text("limit"), CborValue::uinteger(2)}});
  write(out, "thread-then-requests",
        {record(0, page(t)), record(0, empty), record(2, request(CborValue::array({key0, CborValue::uinteger(0)}))),
         record(2, request(CborValue::array({key0, CborValue::uinteger(0), limit2}))),
         record(6, request(CborValue::array({key0}))), record(2, request(CborValue::array({CborValue::text("x")})))});
  write(out, "both-forums-served-to-stranger",
        {record(0, page(a)), record(0, empty), record(0, page(b)), record(0, empty), Bytes{0x38}});
  return 0;
}
