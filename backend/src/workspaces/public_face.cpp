/*
 * Turns a workspace and the page's options into a public document and stores it for one publisher.
 * The CBOR readers all rest on one walk over a map's entries, whose callback returns true to stop
 * and false to try a later entry under the same key. ensure_public drives the rest: it loads the
 * workspace, checks its type and then the caller's rights, builds the new document, and only then
 * looks for an earlier one to replace. Each failure returns at once, so nothing is written unless
 * every earlier step passed.
 */
#include "workspaces/public_face.hpp"

#include <algorithm>
#include <cstdint>

#include "document-store/persistence.hpp"

namespace workspaces {

namespace {

// Every text key's value under `key`, in map order.
template <typename F>
void for_each_under(const CborValue& map, std::string_view key, F&& f) {
  // A value that is no map has no entries and the callback never runs, so callers may pass any
  // CBOR value unchecked.
  const auto* entries = map.as_map();
  if (!entries) return;
  for (const auto& [k, v] : *entries) {
    const std::string* name = k.as_text();
    // The callback's result decides how duplicates count. With "name" present twice, first blank
    // and then "Lab", trimmed_text_field refuses the blank one and gets "Lab", while first_under
    // stops at the blank one.
    if (name && *name == key && f(v)) return;
  }
}

// The value of the first entry under `key`, or nullptr.
const CborValue* first_under(const CborValue& map, std::string_view key) {
  // Points into `map` and copies nothing, so the result may be used only while that map lives
  // unchanged.
  const CborValue* found = nullptr;
  for_each_under(map, key, [&](const CborValue& v) {
    found = &v;
    return true;
  });
  return found;
}

bool same_bytes(const CborValue& v, base::ByteView uid) {
  const base::Bytes* b = v.as_bytes();
  // The four-iterator form of std::equal also compares lengths, so a shorter value that is a
  // prefix of `uid` does not match.
  return b && std::equal(b->begin(), b->end(), uid.begin(), uid.end());
}

// A member map that names `uid` and gives it a publishing role.
bool publishing_member(const CborValue& member, base::ByteView uid) {
  // Each flag is both stored and returned, so a walk ends at its first match and a non-matching
  // entry leaves the flag false. The two keys are walked separately, so their order in the map
  // does not matter.
  bool named = false, publishing = false;
  for_each_under(member, "userId", [&](const CborValue& v) { return named = same_bytes(v, uid); });
  for_each_under(member, "role", [&](const CborValue& v) {
    const std::string* role = v.as_text();
    return publishing = role && (*role == "owner" || *role == "admin");
  });
  return named && publishing;
}

// The code point starting at `s[i]` and its length; a malformed sequence
// reads as one byte that is no white space.
std::pair<uint32_t, size_t> decode_at(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xc2 means 2, 0xe2 means 3, 0xf0 means 4. A
  // continuation byte (0x80 to 0xbf) cannot start a sequence and gives 0.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  // U+FFFD is not in is_unicode_space, so trimming stops at a stray or cut-off sequence and keeps
  // its bytes. The length check also keeps the loop below inside `s`.
  if (len == 0 || i + len > s.size()) return {0xfffd, 1};
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return {0xfffd, 1};
    // Each continuation byte adds six bits. For e2 80 83 the value goes 0x2, 0x80, 0x2003, which
    // is a white space of three bytes.
    cp = (cp << 6) | (cc & 0x3f);
  }
  return {cp, len};
}

// The White_Space property of Unicode.
bool is_unicode_space(uint32_t cp) {
  // The range ends at 0x200a, so the zero-width space U+200B is not trimmed.
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

std::optional<CborValue> option_or(std::optional<CborValue> first, std::optional<CborValue> second) {
  return first ? std::move(first) : std::move(second);
}

}  // namespace

base::Expected<void, std::string> check_publish_rights(const CborValue& workspace, base::ByteView uid) {
  // Only the first `uid` entry is compared; when it differs, the members are still tried.
  if (const CborValue* owner = first_under(workspace, "uid"); owner && same_bytes(*owner, uid)) return {};
  if (const CborValue* members = first_under(workspace, "members")) {
    if (const auto* list = members->as_array())
      for (const auto& member : *list)
        if (member.is_map() && publishing_member(member, uid)) return {};
  }
  return std::string(kNotPublisher);
}

// Returns a view into `text`, so the caller must keep the underlying string alive. A text of white
// space alone gives an empty view.
std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // UTF-8 can't be decoded backwards, so this steps back over continuation bytes to a lead byte.
    // For 61 c2 a0, `start` goes from 2 to 1, decodes 0xa0 with length 2, and `end` becomes 1.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    auto [cp, len] = decode_at(text, start);
    // The decoded character must end exactly at `end`. In 61 20 80 the step back lands on the
    // space, whose end is 2 and not 3, so the stray last byte is kept and trimming stops.
    if (start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> trimmed_text_field(const CborValue& map, std::string_view key) {
  std::optional<std::string> found;
  for_each_under(map, key, [&](const CborValue& v) {
    const std::string* text = v.as_text();
    if (!text) return false;
    std::string_view trimmed = trim_unicode_space(*text);
    if (trimmed.empty()) return false;
    // Copies the trimmed part out of the map, so the result outlives it.
    found.emplace(trimmed);
    return true;
  });
  return found;
}

std::optional<std::string> non_empty_text_field(const CborValue& map, std::string_view key) {
  auto text = trimmed_text_field(map, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Unlike the text fields, a first entry of the wrong shape is final: no later entry under `key` is
// tried. The copy keeps further keys of the map as well.
std::optional<CborValue> file_ref_field(const CborValue& map, std::string_view key) {
  const CborValue* ref = first_under(map, key);
  if (!ref || !ref->is_map()) return std::nullopt;
  for (const char* needed : {"hash", "name", "type"})
    if (!first_under(*ref, needed)) return std::nullopt;
  return *ref;
}

std::optional<CborValue> public_members(const CborValue& options) {
  const CborValue* entry = first_under(options, "publicMembers");
  const auto* list = entry ? entry->as_array() : nullptr;
  if (!list) return std::nullopt;
  CborValue::Array members;
  for (const auto& element : *list) {
    const CborValue* user = nullptr;
    for_each_under(element, "userId", [&](const CborValue& v) {
      const base::Bytes* b = v.as_bytes();
      // Entries of another type or length are passed over, so the first 32-byte `userId` wins even
      // behind a malformed one.
      if (b && b->size() == 32) user = &v;
      return user != nullptr;
    });
    // Also skips elements that are no map, since the walk never runs for them.
    if (!user) continue;
    // Builds a new map instead of copying the element, so other keys the page sent do not reach
    // the public document.
    CborValue::Map member;
    member.emplace_back(CborValue::text("userId"), *user);
    for_each_under(element, "title", [&](const CborValue& v) {
      if (!v.is_text()) return false;
      member.emplace_back(CborValue::text("title"), v);
      return true;
    });
    for_each_under(element, "profileHash", [&](const CborValue& v) {
      const base::Bytes* b = v.as_bytes();
      if (!b || b->size() != 32) return false;
      member.emplace_back(CborValue::text("profileHash"), v);
      return true;
    });
    members.push_back(CborValue::map(std::move(member)));
  }
  if (members.empty()) return std::nullopt;
  return CborValue::array(std::move(members));
}

std::string default_name(std::optional<std::string> name) { return name ? std::move(*name) : kDefaultName; }

store::Document public_document(base::ByteView uid, const base::Id32& org, const CborValue& workspace,
                                const CborValue& options) {
  // Options win over the workspace, field by field. With a blank "name" in the options and "Lab"
  // in the workspace the result is "Lab"; with neither, default_name gives "Workspace".
  auto text_of = [&](std::string_view key) {
    auto picked = non_empty_text_field(options, key);
    return picked ? picked : non_empty_text_field(workspace, key);
  };
  store::Document doc;
  doc.set_uid(uid);
  doc.set("org", CborValue::bytes(base::ByteView(org)));
  doc.set("name", CborValue::text(default_name(text_of("name"))));
  if (auto description = text_of("description")) doc.set("description", CborValue::text(std::move(*description)));
  // The two sources use different keys: `logo` in the options, `avatar` in the workspace.
  if (auto logo = option_or(file_ref_field(options, "logo"), file_ref_field(workspace, "avatar")))
    doc.set("logo", std::move(*logo));
  // Taken from the options alone; the workspace's own `members` are never copied into the public
  // document.
  if (auto members = public_members(options)) doc.set("publicMembers", std::move(*members));
  doc.set("standard", CborValue::text(kPublicStandard));
  // Builds share as {public: {license: "SRL"}} and write as {"*": "uid", "$delete": "uid"}. Each
  // inner map is moved into its parent, so it must be filled first.
  CborValue::Map license, share, write;
  license.emplace_back(CborValue::text("license"), CborValue::text("SRL"));
  share.emplace_back(CborValue::text("public"), CborValue::map(std::move(license)));
  write.emplace_back(CborValue::text("*"), CborValue::text("uid"));
  write.emplace_back(CborValue::text("$delete"), CborValue::text("uid"));
  doc.set("share", CborValue::map(std::move(share)));
  doc.set("write", CborValue::map(std::move(write)));
  return doc;
}

base::Expected<Published, std::string> ensure_public(store::Store& store, base::ByteView uid,
                                                     const base::Id32& org, const CborValue& options) {
  auto loaded = store.get(org);
  if (!loaded.ok()) return "workspacePublic.ensure get: " + loaded.error().text();
  // Two layers are checked: the outer result tells whether the store call worked, the inner
  // optional whether the document exists.
  if (!loaded->has_value()) return std::string("workspace not found");
  const store::Document& workspace = **loaded;
  auto type = workspace.doc_type();
  if (!type || *type != "workspace") return std::string("document is not a workspace");
  if (auto allowed = check_publish_rights(workspace.value(), uid); !allowed.ok()) return std::move(allowed).error();

  store::Document next = public_document(uid, org, workspace.value(), options);

  // All three conditions are needed: without `uid` the lookup could return another publisher's
  // document of the same workspace.
  store::Filter mine = store::Filter::eq({}, "_type", CborValue::text("workspacePublic"));
  mine = store::Filter::eq(std::move(mine), "org", CborValue::bytes(base::ByteView(org)));
  mine = store::Filter::eq(std::move(mine), "uid", CborValue::bytes(uid));
  auto found = store.query(mine);
  if (!found.ok()) return "workspacePublic lookup: " + found.error().text();

  if (!found->empty()) {
    // If several documents match, the first one returned is replaced and the others stay as they
    // are.
    const base::Id32 hash = found->front().first;
    // `next` goes in whole: nothing is merged from the earlier document, so a description that
    // neither source supplies now is not carried over.
    auto saved = store.save(uid, hash, next);
    if (!saved.ok()) return "workspacePublic.ensure save: " + saved.error().text();
    return Published{false, hash};
  }
  auto created = store.create("workspacePublic", std::move(next), uid);
  if (!created.ok()) return "workspacePublic.ensure add: " + created.error().text();
  return Published{true, *created};
}

}  // namespace workspaces
