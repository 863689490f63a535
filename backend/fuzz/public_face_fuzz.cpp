// The public face of a workspace built from what peers and the page send:
// the input is one CBOR value, [workspace, options] (any other shape serves
// as both). Whatever they hold, the publish rule answers, the built document
// has a name that is a non-empty text without white space at either end,
// and every public member it keeps has a 32-byte `userId`.
#include <cstdint>
#include <string>

#include "base/cbor.hpp"
#include "workspaces/public_face.hpp"

namespace {

bool is_space_edge(const std::string& s) {
  return s.empty() || workspaces::trim_unicode_space(s).size() != s.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  auto decoded = cbor::decode(base::ByteView(data, size));
  if (!decoded.ok()) return 0;
  const cbor::CborValue& v = decoded.value();
  const auto* pair = v.as_array();
  const cbor::CborValue& workspace = pair && pair->size() == 2 ? (*pair)[0] : v;
  const cbor::CborValue& options = pair && pair->size() == 2 ? (*pair)[1] : v;

  const base::Bytes uid(32, 0x42);
  (void)workspaces::check_publish_rights(workspace, uid);
  base::Id32 org{};
  store::Document doc = workspaces::public_document(uid, org, workspace, options);

  const cbor::CborValue* name = doc.get("name");
  if (!name || !name->as_text() || is_space_edge(*name->as_text())) __builtin_trap();
  if (const cbor::CborValue* d = doc.get("description"); d && (!d->as_text() || is_space_edge(*d->as_text())))
    __builtin_trap();
  if (const cbor::CborValue* members = doc.get("publicMembers")) {
    const auto* list = members->as_array();
    if (!list || list->empty()) __builtin_trap();
    for (const auto& m : *list) {
      const cbor::CborValue* user = m.get("userId");
      if (!user || !user->as_bytes() || user->as_bytes()->size() != 32) __builtin_trap();
    }
  }
  return 0;
}
