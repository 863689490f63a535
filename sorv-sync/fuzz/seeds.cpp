// Writes the seed inputs of the sync library's fuzz targets:
//   seeds_sorv-sync <corpus folder>
// sync_request: the arguments of the sync methods, one CBOR value each.
// envelopes: answers of document.discover and document.pull as peers write
// them, and shapes the reader steps over or refuses.
// sync_pull: a peer's answers to pull runs (see sync_pull_script.hpp), some
// of them envelopes a signing store wrote, for the engine that injects.
// sync_serve: runs of requests as peers send them (see serve_store.hpp),
// each played against the target's own store first and written only when
// its answers reach stored documents.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/cbor.hpp"
#include "base/crypto.hpp"
#include "document-store/operators.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "fixed_key.hpp"
#include "sorv-sync/page.hpp"
#include "serve_store.hpp"
#include "sync_pull_script.hpp"

namespace fs = std::filesystem;
using cbor::CborValue;

namespace {

// The log of a card and of a note under it as a signing store with the
// fuzz types wrote them (the genesis, then edits), in the order a peer
// answers them: by receivedAt.
std::vector<store::Envelope> signed_log(const fs::path& work) {
  fs::remove_all(work);
  fs::create_directories(work);
  auto sql = sqlite::SqlitePersistence::open(work / "ds.db");
  if (!sql.ok()) return {};
  store::Store st(sql.value());
  st.with_signer(std::make_shared<inject_fuzz::FixedKeySigner>());
  inject_fuzz::register_types(st);
  const base::Bytes author(32, 0x01);
  auto fields = [](std::vector<std::pair<std::string, CborValue>> pairs) {
    return cbor::cbor_map_from_pairs(std::move(pairs));
  };
  const CborValue rules = CborValue::map(fields({{"*", CborValue::text("any")},
                                                 {"$child", CborValue::map(fields({{"note", CborValue::map(fields(
                                                     {{"$create", CborValue::text("any")}, {"*", CborValue::text("any")}}))}}))}}));
  auto card = st.create("card", store::Document(fields({{"title", CborValue::text("first")}, {"n", CborValue::integer(1)},
                                                        {"uid", CborValue::bytes(author)}, {"write", rules}})),
                        author);
  if (!card.ok()) return {};
  auto note = st.create("note", store::Document(fields({{"parent", CborValue::bytes(base::ByteView(*card))},
                                                        {"body", CborValue::text("hello")}, {"uid", CborValue::bytes(author)}})),
                        author);
  auto update = operators::parse_update(CborValue::map(fields({{"$set", CborValue::map(fields({{"title", CborValue::text("second")}}))}})));
  if (!note.ok() || !update.ok()) return {};
  if (!st.apply_local_edit(author, store::Filter::hash_eq({}, *card), update.value(), std::nullopt).ok()) return {};
  std::vector<store::Envelope> out;
  for (const base::Id32& root : {*card, *note}) {
    auto log = sql.value()->log_of_root(root);
    if (!log.ok()) return {};
    for (const auto& entry : *log) out.push_back(store::Envelope::from_log_entry(entry));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.received_at < b.received_at; });
  fs::remove_all(work);
  return out;
}

// sync_serve: each run is played against the target's store and written
// only when some request of it is answered with stored documents.
int write_serve_seeds(const fs::path& out) {
  fs::create_directories(out);
  serve_fuzz::ServeStore store("quorin-seeds-sync-serve");
  auto root = [](uint8_t index) {
    base::Bytes b(32, 0);
    b[31] = index;
    return CborValue::bytes(b);
  };
  auto u = [](uint64_t v) { return CborValue::uinteger(v); };
  auto text = [](const char* t) { return CborValue::text(t); };
  auto opts = [](std::vector<std::pair<std::string, CborValue>> pairs) {
    return CborValue::map(cbor::cbor_map_from_pairs(std::move(pairs)));
  };
  auto request = [](uint64_t viewer, const char* method, CborValue args) {
    return CborValue::array({CborValue::uinteger(viewer), CborValue::text(method), std::move(args)});
  };
  auto pull = [&](uint64_t viewer, uint8_t index, std::vector<CborValue> more = {}) {
    std::vector<CborValue> args{root(index)};
    for (auto& m : more) args.push_back(std::move(m));
    return request(viewer, "document.pull", CborValue::array(std::move(args)));
  };
  auto find = [&](uint64_t viewer, const char* type, uint8_t author) {
    return request(viewer, "document.find", CborValue::array({text(type), CborValue::bytes(base::Bytes(32, author))}));
  };
  auto discover = [&](uint64_t viewer, std::vector<CborValue> args) {
    return request(viewer, "document.discover", CborValue::array(std::move(args)));
  };
  // The fixture's roots by index: 0 the group, 1 the board, 2-5 its notes,
  // 6 public, 7 named, 8 the author's own, 9 private, 10 the log, 11 a
  // deleted card, 12 a deleted group, 13 shared with it, 14 another user's.
  const std::vector<std::pair<const char*, std::vector<CborValue>>> runs = {
      {"members", {pull(1, 1), pull(1, 1, {u(0), opts({{"limit", u(1)}, {"type", text("note")}})}), pull(2, 10), pull(3, 1)}},
      {"stranger", {pull(4, 6), pull(4, 9), discover(4, {u(0), opts({{"types", cbor::cbor_text_array({"card"})}})})}},
      {"named", {discover(3, {}), pull(3, 7), pull(3, 3), find(3, "card", 1)}},
      {"self", {pull(1, 8), find(1, "card", 2), find(4, "card", 2)}},
      {"owner-trash", {pull(0, 1), pull(4, 11), pull(0, 12), find(0, "note", 3)}},
      {"former-group", {discover(5, {}), pull(5, 13), pull(5, 12)}},
      {"other-user", {CborValue::array({u(4), text("document.pull"), CborValue::array({root(14)}), u(1)}),
                      CborValue::array({u(4), text("document.discover"), CborValue::array({}), u(1)})}},
      {"paging", {pull(0, 1, {u(0), opts({{"limit", u(2)}})}), pull(0, 10, {u(1), opts({{"limit", CborValue::integer(-1)}})}),
                  discover(0, {u(0), opts({{"types", cbor::cbor_text_array({"card", "note", "log", "group"})}, {"limit", u(3)}})})}},
      // A page budget of 200 bytes: every answer is cut after its first
      // receivedAt group.
      {"small-pages", {u(200), pull(0, 1), discover(0, {}), find(1, "note", 2)}},
      // A caller the methods have no session for, the store's own user it
      // stands for, and a viewer that is no identity, beside one that
      // reaches documents.
      {"unknown-callers", {CborValue::array({CborValue::null(), text("document.pull"), CborValue::array({root(6)})}),
                           pull(0, 6),
                           CborValue::array({CborValue::bytes(base::Bytes{1, 2}), text("document.find"),
                                             CborValue::array({text("card"), CborValue::bytes(base::Bytes(32, 1))})}),
                           CborValue::array({CborValue::bytes(base::Bytes{1, 2}), text("document.pull"), CborValue::array({root(6)})}),
                           pull(4, 6)}},
  };
  int failed = 0;
  for (const auto& [name, requests] : runs) {
    const CborValue run = CborValue::array(std::vector<CborValue>(requests));
    if (store.run(run).value_or(0) == 0) {
      std::fprintf(stderr, "sync_serve %s: no request reached a stored document\n", name);
      failed = 1;
      continue;
    }
    const base::Bytes bytes = cbor::encode_to_vec(run);
    std::ofstream(out / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  auto map = [](std::vector<std::pair<std::string, CborValue>> pairs) { return CborValue::map(cbor::cbor_map_from_pairs(std::move(pairs))); };
  auto id = [](uint8_t fill) { return CborValue::bytes(base::Bytes(32, fill)); };

  // sync_request: the arguments of the sync methods, one CBOR value each.
  const fs::path sync = fs::path(argv[1]) / "sync_request";
  auto args = [&](const std::string& name, const CborValue& v) {
    fs::create_directories(sync);
    std::ofstream out(sync / name, std::ios::binary);
    auto bytes = cbor::encode_to_vec(v);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  args("pull", CborValue::array({id(1), CborValue::uinteger(5),
                                 map({{"limit", CborValue::integer(-1)}, {"limit", CborValue::uinteger(3)},
                                      {"type", CborValue::text("comment")}})}));
  args("discover", CborValue::array({CborValue::uinteger(1700000000000),
                                     map({{"types", cbor::cbor_text_array({"card", "workspacePublic"})},
                                          {"limit", CborValue::uinteger(2)}})}));
  args("find", CborValue::array({CborValue::text("profile"), id(2), CborValue::uinteger(UINT64_MAX)}));
  // envelopes: answers of document.discover and document.pull as peers write
  // them, and shapes the reader steps over or refuses.
  const fs::path envelopes = fs::path(argv[1]) / "envelopes";
  auto answer = [&](const std::string& name, const CborValue& v) {
    fs::create_directories(envelopes);
    std::ofstream out(envelopes / name, std::ios::binary);
    auto bytes = cbor::encode_to_vec(v);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  const CborValue sig = map({{"uid", id(0x21)}, {"signerId", id(0x22)}, {"algo", CborValue::text("ed25519")},
                             {"sign", CborValue::bytes(base::Bytes(64, 0x33))}, {"claim", CborValue::bytes(base::Bytes{0xc1})}});
  auto envelope = [&](CborValue time, CborValue signed_) {
    return map({{"hash", id(0x11)}, {"data", CborValue::bytes(base::Bytes{0xa1, 0x61, 0x61, 0x01})}, {"time", std::move(time)},
                {"receivedAt", CborValue::uinteger(1700000000001)}, {"signed", std::move(signed_)}});
  };
  answer("empty", CborValue::array());
  answer("one", CborValue::array({envelope(CborValue::uinteger(1700000000000), CborValue::array({sig}))}));
  answer("bignum-time", CborValue::array({envelope(CborValue::tag(2, CborValue::bytes(base::Bytes{1, 0})), CborValue::null())}));
  answer("tagged", CborValue::tag(55799, CborValue::array({CborValue::tag(
                                             9, envelope(CborValue::uinteger(5), CborValue::tag(4, CborValue::array({sig}))))})));
  answer("extra-keys", CborValue::array({map({{"_id", id(1)}, {"time", CborValue::uinteger(1)}, {"data", id(2)}, {"hash", id(3)},
                                              {"foo", CborValue::array({CborValue::map()})}})}));

  // sync_pull: the answers of a peer to one pull run (sync_pull_script.hpp):
  // discovery pages, then each root's pages, with envelopes whose hashes
  // give every verdict the target draws from them.
  const fs::path pulls = fs::path(argv[1]) / "sync_pull";
  fs::create_directories(pulls);
  auto held = [](const std::string& label, uint64_t key, int verdict) {
    // The first label, counting up, whose hash gives the verdict asked for.
    for (int n = 0;; n++) {
      store::Envelope e;
      const std::string text = label + "#" + std::to_string(n);
      e.data = base::Bytes(text.begin(), text.end());
      e.hash = base::sha256(e.data);
      if (verdict >= 0 && e.hash[0] % 8 != verdict) continue;
      e.time = static_cast<int64_t>(key);
      e.received_at = static_cast<int64_t>(key);
      if (n % 2 == 0) {
        store::Signature sig;
        sig.uid = base::Bytes(32, 0x21);
        sig.signer_id = base::Bytes(32, 0x22);
        sig.algo = "ed25519";
        sig.sign = base::Bytes(64, 0x33);
        e.signed_ = std::vector<store::Signature>{sig};
      }
      return e;
    }
  };
  auto page = [](std::vector<store::Envelope> list) {
    return cbor::encode_to_vec(sorv_sync::protocol::envelopes_to_value(list));
  };
  auto script = [&](const std::string& name, const std::vector<std::pair<uint8_t, base::Bytes>>& answers) {
    base::Bytes input;
    for (const auto& [flag, bytes] : answers) sync_fuzz::append_answer(input, flag, bytes);
    std::ofstream out(pulls / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  };
  const base::Bytes empty = page({});
  const uint8_t logged = sync_fuzz::kLogged;
  script("whole-run", {{sync_fuzz::kPage, page({held("d", 100, 0), held("d", 100, 1), held("d", 200, 2)})},
                       {sync_fuzz::kPage, empty},
                       {sync_fuzz::kPage, page({held("a", 300, 0), held("a", 400, 5)})},
                       {sync_fuzz::kPage, empty},
                       {sync_fuzz::kPage, page({held("b", 500, 1), held("b", 500, 6), held("b", 600, 2)})},
                       {sync_fuzz::kPage, empty}});
  script("logged-verdicts", {{logged | sync_fuzz::kPage, page({held("d", 10, 7), held("d", 20, 5), held("d", 30, 6)})},
                             {sync_fuzz::kPage, page({held("d", 30, 0)})},
                             {sync_fuzz::kPage, page({held("a", 40, 0), held("a", 50, 7), held("a", 60, 0)})},
                             {sync_fuzz::kPage, page({held("b", 70, 6), held("b", 80, 0)})},
                             {sync_fuzz::kPage, empty}});
  script("failures", {{sync_fuzz::kFailed, {}},
                      {sync_fuzz::kTooLarge, {}},
                      {sync_fuzz::kPage, page({held("b", 5, 0)})},
                      {sync_fuzz::kFailed, {}}});
  script("undecodable", {{logged | sync_fuzz::kPage, cbor::encode_to_vec(CborValue::map())},
                         {sync_fuzz::kPage, base::Bytes{0xff}},
                         {sync_fuzz::kPage, cbor::encode_to_vec(CborValue::array({CborValue::integer(1)}))}});
  // A change announced as the peer answers runs the pull once more; a peer
  // that comes online again starts its discovery over, one that goes
  // offline as it answers ends the run.
  script("announced-change", {{sync_fuzz::kChanged | sync_fuzz::kPage, page({held("d", 100, 0)})},
                              {sync_fuzz::kPage, empty},
                              {sync_fuzz::kPage, empty},
                              {sync_fuzz::kPage, empty},
                              {sync_fuzz::kPage, page({held("d", 200, 1)})},
                              {sync_fuzz::kPage, empty},
                              {sync_fuzz::kPage, page({held("a", 300, 0)})},
                              {sync_fuzz::kPage, empty}});
  script("online-then-offline", {{sync_fuzz::kOnline | sync_fuzz::kPage, page({held("d", 100, 0), held("d", 200, 2)})},
                                 {sync_fuzz::kPage, empty},
                                 {sync_fuzz::kOffline | sync_fuzz::kPage, page({held("a", 300, 0)})},
                                 {sync_fuzz::kPage, empty}});
  // Into the store: what a signing store wrote, discovered and then pulled
  // again (duplicates by then), after a copy whose stated hash is another's
  // and one whose data is no document.
  const std::vector<store::Envelope> log = signed_log(fs::temp_directory_path() / "quorin-seeds-sync-pull");
  if (log.size() < 3) {
    std::fprintf(stderr, "sync_pull: the signing store wrote no log\n");
    return 1;
  }
  store::Envelope other_hash = log[0];
  other_hash.hash = log[1].hash;
  store::Envelope no_document = log[0];
  no_document.data = base::Bytes{0xff};
  no_document.hash = base::sha256(no_document.data);
  const uint8_t into = sync_fuzz::kIntoStore | logged;
  script("into-store", {{into | sync_fuzz::kPage, page({other_hash, no_document})},
                        {sync_fuzz::kPage, page(log)},
                        {sync_fuzz::kPage, empty},
                        {sync_fuzz::kPage, page(log)},
                        {sync_fuzz::kPage, empty}});
  return write_serve_seeds(fs::path(argv[1]) / "sync_serve");
}
