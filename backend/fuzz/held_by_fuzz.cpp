// What the page and peers send to find the holders of files, and what the
// rendered documents hold. The input is read three ways:
//   - as one CBOR value: the arguments of "files.heldBy", and a peer's first
//     answer to "document.fileMeta" (as a sig item, and as an error whose
//     code is the value's when it is an integer);
//   - as JSON text: the attachment references of a rendered document, of
//     any shape and depth; every hash found must be a hash text.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/cbor.hpp"
#include "sorv-sdk/client_error.hpp"
#include "transfer/attachments.hpp"
#include "transfer/download.hpp"
#include "transfer/held_by.hpp"

namespace {

void check_args(const cbor::CborValue& v) {
  auto args = transfer::read_held_by_args(v);
  if (!args.ok()) return;
  const auto& outer = *v.as_array();
  if (outer.size() < 2 || !outer[0].as_array() || !outer[1].as_array()) std::abort();
  if (args->hashes.size() > outer[0].as_array()->size()) std::abort();
  if (args->peers.size() > outer[1].as_array()->size()) std::abort();
}

void check_answer(const cbor::CborValue& v) {
  sdk::ReplyItem sig{sdk::ReplyItem::Kind::Sig, v, std::nullopt};
  auto held = transfer::read_file_meta_answer(sig);
  if (held.has_value() != (v.as_array() != nullptr)) std::abort();
  if (held && held->size() > v.as_array()->size()) std::abort();
  const auto* code = v.as_integer();
  if (!code) return;
  sdk::ReplyItem failed{sdk::ReplyItem::Kind::Failed, {}, sdk::ClientError::rpc(static_cast<int64_t>(code->arg), "x")};
  auto none = transfer::read_file_meta_answer(failed);
  if (none && !none->empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto value = cbor::decode(base::ByteView(data, size)); value.ok()) {
    check_args(*value);
    check_answer(*value);
  }
  auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (!json.is_discarded()) {
    std::set<std::string> hashes;
    transfer::collect_attachment_hashes(json, hashes);
    for (const auto& h : hashes)
      if (!transfer::is_hash_text(h)) std::abort();
  }
  return 0;
}
