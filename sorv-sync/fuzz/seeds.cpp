// Writes the seed inputs of the sync library's fuzz targets:
//   seeds_sorv-sync <corpus folder>
// sync_request: the arguments of the sync methods, one CBOR value each.
// envelopes: answers of document.discover and document.pull as peers write
// them, and shapes the reader steps over or refuses.
// sync_pull: a peer's answers to one pull run (see sync_pull_script.hpp).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/cbor.hpp"
#include "base/crypto.hpp"
#include "sorv-sync/page.hpp"
#include "sync_pull_script.hpp"

namespace fs = std::filesystem;
using cbor::CborValue;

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
    return cbor::encode_to_vec(sdk::sync_protocol::envelopes_to_value(list));
  };
  auto script = [&](const std::string& name, const std::vector<std::pair<uint8_t, base::Bytes>>& answers) {
    base::Bytes input;
    for (const auto& [flag, bytes] : answers) sync_fuzz::append_answer(input, flag, bytes);
    std::ofstream out(pulls / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  };
  const base::Bytes empty = page({});
  const uint8_t logged = 0x80;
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
  return 0;
}
