// The program the memory-budget test runs under its memory limit: it serves
// the worst inputs a peer can send, each through the code that serves that
// input in `quorin`, and prints one line per input, "<name>\t<answer>":
//   pictures    the media route's sized pictures, from a sealed blob store
//               the test filled (its folder is the first argument, the
//               second a file of "<group>\t<name>\t<uri>" lines; lines of
//               one group are asked at once, each on a thread of its own);
//               the answer is the status, and the body of an error;
//   requests    one peer's frames through the sync runner's router over the
//               fake core hub: a request of too many items, a frame of too
//               many, more requests open than allowed, then a plain one;
//               the answer lists what the peer was sent;
//   chunks      chunks of a download far ahead of their turn, 1 MiB each,
//               until the reorder buffer refuses; the answer is its error
//               and the chunks it held.
// It ends with status 0 when it got through every input; whether each
// answer is the right one is for the test to say.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blobstore/blob_store.hpp"
#include "files/media.hpp"
#include "sorv-filecrypt/container.hpp"
#include "sorv-sync/peer_bounds.hpp"
#include "sorv-sync/runner.hpp"
#include "sorv-testing/core_hub.hpp"
#include "transfer/download.hpp"
#include "webshell/shell.hpp"

namespace {

using cbor::CborValue;

// The key the test sealed the store with.
constexpr uint8_t kStoreKeyByte = 0x5a;

void print(const std::string& name, const std::string& answer) {
  std::cout << name << '\t' << answer << std::endl;
}

std::string answer_of(webshell::SchemeResponse r) {
  if (r.status == 200) return "200";
  return std::to_string(r.status) + " " + std::string(r.body.begin(), r.body.end());
}

struct PictureCase {
  int group = 0;
  std::string name;
  std::string uri;
};

bool serve_pictures(const std::filesystem::path& store, const std::filesystem::path& list) {
  std::array<uint8_t, 32> key{};
  key.fill(kStoreKeyByte);
  auto opened = filecrypt::FileStore::open(store, base::SecretBytes<32>(key.data()));
  if (!opened.ok()) {
    std::cerr << "budget child: " << opened.error().text << "\n";
    return false;
  }
  auto blobs = std::make_shared<blobstore::BlobStore>(opened.value());
  webshell::Builder builder;
  static const webshell::AssetTable kNoPage{};
  builder.context({"Quorin", "memory-budget", &kNoPage});
  auto app = std::move(builder).build({});
  if (!app.ok() || !app->handle().manage(blobs)) {
    std::cerr << "budget child: no application to serve from\n";
    return false;
  }
  const webshell::AppHandle handle = app->handle();

  std::map<int, std::vector<PictureCase>> groups;
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    PictureCase c;
    std::string group;
    if (!std::getline(fields, group, '\t') || !std::getline(fields, c.name, '\t') || !std::getline(fields, c.uri))
      continue;
    c.group = std::stoi(group);
    groups[c.group].push_back(std::move(c));
  }
  for (auto& [group, cases] : groups) {
    std::vector<std::string> answers(cases.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i)
      threads.emplace_back([&, i] {
        webshell::SchemeRequest request;
        request.method = "GET";
        request.uri = cases[i].uri;
        std::optional<webshell::SchemeResponse> got;
        files::serve_media_protocol(handle, std::move(request),
                                    webshell::SchemeResponder([&](webshell::SchemeResponse r) { got = std::move(r); }),
                                    false);
        answers[i] = got ? answer_of(std::move(*got)) : "no answer";
      });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < cases.size(); ++i) print(cases[i].name, answers[i]);
  }
  return true;
}

// What the router sent the peer, in order: "ack <id>" or "err <id> <code>
// <message>".
std::string sends_of(const sorv_test::CoreHub& hub) {
  std::string out;
  for (const auto& s : hub.sends()) {
    auto f = cbor::decode(s.payload);
    if (!f.ok()) continue;
    if (!out.empty()) out += "; ";
    if (const auto* id = f->get("ack")) out += "ack " + std::to_string(*id->as_u64());
    if (const auto* id = f->get("fin")) out += "fin " + std::to_string(*id->as_u64());
    if (const auto* id = f->get("err")) {
      const CborValue* data = f->get("data");
      out += "err " + std::to_string(*id->as_u64()) + " " + std::to_string(data->get("code")->as_i64().value_or(0)) +
             " " + *data->get("msg")->as_text();
    }
  }
  return out;
}

void serve_requests() {
  using namespace sdk;
  using namespace sorv_sync::runner;
  sorv_test::CoreHub hub;
  auto alice = sorv_test::HubIdentity::make("Alice", 0x11);
  auto bob = sorv_test::HubIdentity::make("Bob", 0x12);
  const size_t a = hub.add_instance(0x0A);
  const size_t b = hub.add_instance(0x0B);
  hub.add_identity(a, alice);
  hub.add_identity(b, bob);
  hub.add_contact(a, sorv_test::HubContact::of(bob, {{hub.hid(b), "laptop"}}));
  const Peer to_bob = hub.peer_of(a, alice.uid, b, bob.uid);
  SyncRouter router{[] { return std::chrono::steady_clock::now(); }};
  RpcServer server = router.server_for_protocol("quorin");
  std::vector<Reply> held;
  server.register_method("probe", [](MethodCall, Reply reply) { std::move(reply).ack(CborValue::text("pong")); });
  server.register_method("hold", [&](MethodCall, Reply reply) { held.push_back(std::move(reply)); });
  hub.link(a, alice.uid, b, bob.uid);
  router.route({AppEvent::Kind::PeerOnline, to_bob, {}, {}, {}, {}});
  auto frame = [&](const char* op, uint64_t id, CborValue args) {
    CborValue::Map m;
    m.emplace_back(CborValue::text("op"), CborValue::text(op));
    m.emplace_back(CborValue::text("args"), std::move(args));
    m.emplace_back(CborValue::text("id"), CborValue::uinteger(id));
    router.route({AppEvent::Kind::Frame, to_bob, cbor::encode_to_vec(CborValue::map(std::move(m))), {}, {}, {}});
  };
  auto pump = [&] {
    auto link = hub.app(a);
    std::lock_guard lk(link->lock);
    while (router.pump(*link->app)) {
    }
  };
  // The largest frame a peer can send, all of it one-byte items.
  base::Bytes largest = cbor::encode_to_vec(CborValue::map({{CborValue::text("op"), CborValue::text("probe")},
                                                            {CborValue::text("id"), CborValue::uinteger(1)}}));
  largest[0] = 0xa3;  // a third entry follows: the arguments
  for (uint8_t b : cbor::encode_to_vec(CborValue::text("args"))) largest.push_back(b);
  const uint32_t count = static_cast<uint32_t>(kMaxPeerFrame - largest.size() - 5);
  largest.push_back(0x9a);
  for (int shift : {24, 16, 8, 0}) largest.push_back(static_cast<uint8_t>(count >> shift));
  largest.resize(largest.size() + count, 0x00);
  router.route({AppEvent::Kind::Frame, to_bob, std::move(largest), {}, {}, {}});
  frame("probe", 2, CborValue::array(CborValue::Array(kMaxPeerRequestItems, CborValue::uinteger(0))));
  for (uint64_t id = 10; id <= 10 + kMaxOpenPeerRequests; ++id) frame("hold", id, CborValue::array());
  pump();
  print("requests past their bounds", sends_of(hub));
  // The peer ends one of its open requests; the next is served.
  router.route({AppEvent::Kind::Frame, to_bob,
                cbor::encode_to_vec(CborValue::map({{CborValue::text("end"), CborValue::uinteger(10)}})), {}, {}, {}});
  frame("probe", 3, CborValue::array());
  pump();
  print("requests within them", sends_of(hub));
}

void serve_chunks() {
  transfer::ChunkReorder reorder;
  const base::Bytes piece(1 << 20, 0x77);
  base::Status added;
  uint32_t index = 1;  // chunk 0 never comes
  for (; index < 100000 && added.ok(); ++index)
    added = reorder.add({index, base::ByteView(piece.data(), piece.size())}, [](base::ByteView) { return base::Status{}; });
  print("chunks far ahead", (added.ok() ? std::string("taken") : added.error().text) + ", " +
                                std::to_string(reorder.waiting()) + " held");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << "usage: memory-budget-child STORE_FOLDER PICTURE_LIST\n"
                 "Serves the worst inputs of each kind a peer can send and prints one line each.\n";
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: memory-budget-child STORE_FOLDER PICTURE_LIST\n";
    return 2;
  }
  if (!serve_pictures(argv[1], argv[2])) return 1;
  serve_requests();
  serve_chunks();
  print("end", "served");
  return 0;
}
