// Writes the seed inputs of the sync library's fuzz targets:
//   seeds_sorv-sync <corpus folder>
// sync_request: the arguments of the sync methods, one CBOR value each.
// envelopes: answers of document.discover and document.pull as peers write
// them, and shapes the reader steps over or refuses.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/cbor.hpp"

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
  return 0;
}
