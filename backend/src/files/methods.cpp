/*
 * Answers two page methods from the blob store. For each, a shape function describes the single
 * argument and its error wording, and an answer function takes the resulting string and builds a
 * CBOR map or an error. The maps are built entry by entry, so the order of the emplace_back calls
 * is the order of the keys.
 */
#include "files/methods.hpp"

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "document-store/json_bridge.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace files {

namespace {

using cbor::CborValue;

CborValue entry_text(const std::string& s) { return CborValue::text(s); }

}  // namespace

page::Shape<page::Custom<std::string>> file_shape() {
  // Both accepted kinds end as one string, so file_answer need not know which was sent. Text
  // passes through unchecked here; bytes become hex.
  page::Custom<std::string> hash{[](const CborValue* v, size_t index, const page::Wording& w) -> base::Result<std::string> {
    if (!v) return w.missing(index);
    if (const std::string* text = v->as_text()) return *text;
    if (const base::Bytes* bytes = v->as_bytes()) return base::to_hex(*bytes);
    return w.wrong_kind(index, *v, "text or bytes");
  }};
  return page::shape(page::Wording::shaped("expected [hash]"), std::move(hash));
}

frame::Answer file_answer(const blobstore::BlobStore& blobs, const std::string& hash) {

  const bool held = blobs.has(hash);
  if (auto meta = blobs.meta(hash)) {
    // The record goes through its JSON form, so the answer has the keys of
    // the stored record in their sorted order.
    auto json = nlohmann::json::parse(blobstore::file_meta_to_json(*meta), nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a failed parse comes back as a discarded value, which has to be caught
    // before the loop reads its items.
    if (json.is_discarded() || !json.is_object()) return rpc::error(rpc::Code::Failed, "meta JSON malformed");
    CborValue::Map m;
    for (const auto& [key, value] : json.items()) {
      auto converted = schema_validator::json_to_cbor(value);
      if (!converted.ok()) return rpc::error(rpc::Code::Failed, "meta JSON malformed");
      m.emplace_back(CborValue::text(key), std::move(converted).value());
    }
    // Added after the loop, so it follows the record's sorted keys. It can be false: a record may
    // exist for a blob that is not held.
    m.emplace_back(CborValue::text("content"), CborValue::boolean(held));
    return CborValue::map(std::move(m));
  }
  // From here on there is no record, so a held blob is described by placeholders and its stat.
  if (!held) return rpc::error(rpc::Code::NotFound, "File not found (meta missing)");
  const auto stat = blobs.stat(hash);
  CborValue::Map m;
  m.emplace_back(CborValue::text("hash"), entry_text(hash));
  m.emplace_back(CborValue::text("name"), entry_text(""));
  m.emplace_back(CborValue::text("type"), entry_text("application/octet-stream"));
  m.emplace_back(CborValue::text("size"), CborValue::uinteger(stat ? stat->size : 0));
  m.emplace_back(CborValue::text("content"), CborValue::boolean(true));
  return CborValue::map(std::move(m));
}

page::Shape<page::Text> ingest_shape() {
  return page::shape(page::Wording::shaped("expected [path: string]"), page::Text{});
}

frame::Answer file_ingest_answer(const blobstore::BlobStore& blobs, const std::string& path) {
  auto meta = blobs.ingest_path(path);
  // Every ingest failure gets the same code; only the text tells them apart.
  if (!meta.ok()) return rpc::error(rpc::Code::Malformed, meta.error().text);
  CborValue::Map m;
  // The order here is hash, name, type, size, whereas the record branch of file_answer sorts size
  // before type.
  m.emplace_back(CborValue::text("hash"), entry_text(meta->hash));
  m.emplace_back(CborValue::text("name"), entry_text(meta->name));
  m.emplace_back(CborValue::text("type"), entry_text(meta->type));
  m.emplace_back(CborValue::text("size"), CborValue::uinteger(meta->size));
  return CborValue::map(std::move(m));
}

}  // namespace files
