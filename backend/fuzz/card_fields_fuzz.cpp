// A card drawn from a document as it may arrive from the user's other
// devices: the input is one CBOR value, [source, public entry, parents…]
// (any other shape serves as the source, without a public entry). Whatever
// they hold, the walk to a public entry ends, and a card, when there is
// one, has a title without white space at either end, a summary of at most
// its type's summary limit (280 characters for channels and video posts),
// tags that are texts only, and the fixed standard.
#include <cstdint>
#include <map>
#include <string>

#include "base/cbor.hpp"
#include "cards/ensure.hpp"
#include "forums/keys.hpp"

namespace {

using cbor::CborValue;

bool has_space_edge(const std::string& s) { return s.empty() || forums::trim(s).size() != s.size(); }

void check(const cards::CardSpec& spec, const domain::Document& source, const std::optional<CborValue>& entry) {
  base::Id32 hash{};
  auto card = cards::card_fields(spec, hash, source, entry);
  if (!card) return;
  const CborValue* title = card->get("title");
  if (!title || !title->as_text() || has_space_edge(*title->as_text())) __builtin_trap();
  if (const CborValue* summary = card->get("summary")) {
    if (!summary->as_text() || forums::code_points(*summary->as_text()) > spec.summary_limit) __builtin_trap();
  }
  if (const CborValue* tags = card->get("tags")) {
    const auto* list = tags->as_array();
    if (!list || list->empty()) __builtin_trap();
    for (const auto& t : *list)
      if (!t.is_text()) __builtin_trap();
  }
  const CborValue* standard = card->get("standard");
  if (!standard || !standard->as_text() || *standard->as_text() != cards::kCardStandard) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  auto decoded = cbor::decode(base::ByteView(data, size));
  if (!decoded.ok()) return 0;
  const CborValue& v = decoded.value();
  const auto* parts = v.as_array();
  const bool framed = parts && !parts->empty() && (*parts)[0].is_map();
  auto source = domain::Document::from_value(framed ? (*parts)[0] : v);
  if (!source.ok()) return 0;

  // The parents, each under the hash its position gives.
  std::map<base::Id32, domain::Document> parents;
  if (framed)
    for (size_t i = 2; i < parts->size(); ++i)
      if (auto d = domain::Document::from_value((*parts)[i]); d.ok()) {
        base::Id32 h{};
        h[0] = static_cast<uint8_t>(i);
        parents.emplace(h, std::move(d).value());
      }
  int lookups = 0;
  auto walked = cards::find_public_entry(*source, [&](const base::Id32& h) {
    ++lookups;
    auto it = parents.find(h);
    return base::Expected<std::optional<domain::Document>, std::string>(
        it == parents.end() ? std::nullopt : std::optional<domain::Document>(it->second));
  });
  if (lookups > 32 || !walked.ok()) __builtin_trap();

  std::optional<CborValue> entry;
  if (framed && parts->size() > 1) entry = (*parts)[1];
  for (const char* type : {"channel", "videoPost"}) {
    check(*cards::card_spec(type), *source, entry);
    check(*cards::card_spec(type), *source, *walked);
  }
  return 0;
}
