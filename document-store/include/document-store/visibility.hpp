// The requester's side of a share visibility test: the principals the
// requester holds and the services the test asks while it runs. Built once
// per viewer (Store::visibility_context) and reused for as many tests as
// the caller needs while the store does not change under it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "document-store/domain.hpp"

namespace share {

using base::ByteView;
using base::Id32;
using cbor::CborValue;
using domain::Document;

// Asked last, about the document under test (never an ancestor): its first
// `share` value or nullptr, the peer, the document hash and the document.
using ShareHook = std::function<bool(const CborValue* share, ByteView peer, const Id32& hash, const Document& doc)>;
// Loads a stored document by its 32-byte hash; nothing when there is none.
using ParentFetcher = std::function<std::optional<Document>(const Id32& hash)>;
// The group keys of a document (document, hash, type name or none).
using ShareResolver =
    std::function<std::vector<std::string>(const Document& doc, const Id32& hash, std::optional<std::string_view>)>;

// The requester's side of the test. Empty callables count as absent.
struct VisibilityContext {
  std::vector<std::string> principals;
  ShareHook share_hook;
  ParentFetcher fetch_parent;
  ShareResolver share_resolver;
};

}  // namespace share
