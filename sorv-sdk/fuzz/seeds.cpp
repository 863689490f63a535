// Writes the frame reader's seed inputs with the app's own frame writer:
//   seeds_sorv-sdk <corpus folder>
// Each seed is a stream of frames as the core sends them: login answers,
// responses, errors, ends and signals.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sorv-sdk/app_frame.hpp"
#include "sorv-sdk/rpc_frame.hpp"

namespace fs = std::filesystem;
using cbor::CborValue;

namespace {

void put(const fs::path& dir, const std::string& name, const std::vector<CborValue>& frames) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  for (const auto& f : frames) {
    auto bytes = sdk::encode_app_frame(f);
    if (bytes.ok()) out.write(reinterpret_cast<const char*>(bytes.value().data()), static_cast<std::streamsize>(bytes.value().size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path out = fs::path(argv[1]) / "frame_reader";
  auto map = [](std::vector<std::pair<std::string, CborValue>> pairs) { return CborValue::map(cbor::cbor_map_from_pairs(std::move(pairs))); };
  put(out, "hello", {map({{"type", CborValue::text("hello")}, {"nonce", CborValue::bytes(base::Bytes(32, 1))},
                          {"pubkey", CborValue::bytes(base::Bytes(32, 2))}, {"protocols", cbor::cbor_text_array({"app-v1"})}}),
                     map({{"status", CborValue::text("approved")}, {"permissions", cbor::cbor_text_array({"admin"})}})});
  put(out, "responses", {sdk::rpc_response_frame("data", 7, CborValue::map()), sdk::rpc_fin_frame(7),
                         sdk::rpc_error_frame(8, 63, "rpc-server request memory full"), sdk::rpc_end_frame(9)});
  put(out, "request", {sdk::rpc_request_frame("signals", CborValue::map(), 4294967301ull),
                       sdk::rpc_request_frame("identity.list", CborValue::array({CborValue::integer(-1), CborValue::floating(0.5)}), 1)});
  return 0;
}
