/*
 * Lists and writes the comments of a forum post. Listing works from the rendered tables: the post
 * gives the forum, the user's follow gives the licence, and the items selected for both are
 * filtered by post and sorted. Writing checks the follow, the post and any parent comment against
 * the document store, then creates the new document there. The two sources can differ: a post that
 * is stored but not yet rendered accepts comments while its list is still empty.
 */
#include "forums/comments.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "document-store/schema_answers.hpp"
#include "forums/arguments.hpp"
#include "forums/values.hpp"
#include "forums/keys.hpp"
#include "forums/posts.hpp"
#include "forums/reads.hpp"
#include "forums/types.hpp"
#include "frame/rendered_rows.hpp"
#include "sorv-app-base/rpc_codes.hpp"
#include "sorv-app-base/sync_signals.hpp"

namespace forums {

namespace {

using cbor::CborValue;

constexpr const char* kExpectComments = "expected {uid, post: 32 bytes}";
constexpr const char* kExpectComment = "expected {uid, key, post, replyTo?, body}";
constexpr const char* kBadBody = "comment must be 1\u201310000 characters";

// A document without a type matches nothing.
bool has_type(const store::Document& doc, std::string_view type) {
  const auto t = doc.doc_type();
  return t && *t == type;
}

// The forum of a rendered post, or none when the post is not there or its
// forum is not 32 bytes of hexadecimal; a failing read counts as none.
std::optional<ForumKey> rendered_post_forum(const services::RenderedDb& rendered, const base::Id32& post) {
  auto rows = frame::read_rendered(rendered, [&](sqlite::Connection& conn) {
    return frame::query_rows<std::string>(conn, "SELECT json_extract(content, '$.forum.__buf') FROM forumPost WHERE hash = ?1",
                                        {sqlite::SqlValue(base::Bytes(post.begin(), post.end()))},
                                        &frame::read_text_row, frame::Text::Fixed, 1);
  });
  if (!rows.ok() || rows->empty()) return std::nullopt;
  auto bytes = base::from_hex(rows->front());
  // The copy below writes as many bytes as were decoded, so any length but 32 has to be turned
  // away first.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  ForumKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace

// Trimming only decides whether the body is blank; the limit counts the body as given, so 9,999
// letters followed by two spaces make 10,001 and are refused.
bool comment_body_fits(std::string_view body) { return !trim(body).empty() && code_points(body) <= kMaxCommentChars; }

frame::Answer forum_comments(const MethodDeps& deps, const Arguments& args) {
  auto uid = args.uid;
  auto post = args.post;
  if (!uid || !post) return rpc::error(rpc::Code::Malformed, kExpectComments);
  auto forum = rendered_post_forum(deps.rendered, *post);
  if (!forum) return CborValue::array({});
  const store::Store& store = *deps.services->store;
  // The follow supplies the licence that load_forum_items selects by, so without one there is
  // nothing to choose items with and the list is empty, not an error.
  auto follow = find_follow(store, *uid, *forum);
  if (!follow) return CborValue::array({});
  auto items = load_forum_items(deps.rendered, store, *forum, follow->license);
  if (!items.ok()) return rpc::error(rpc::Code::Failed, items.error());

  // Holds the time beside the item so that it is read once for each comment and not at every
  // comparison. The pointer refers into items, which has to stay alive and unchanged until the
  // answer is built.
  struct Listed {
    int64_t time;
    const ForumItem* item;
  };
  std::vector<Listed> comments;
  for (const ForumItem& item : *items)
    if (item.links.kind == ItemKind::Comment && item.links.post == *post) comments.push_back({created_at(item), &item});
  // Comments without a readable time all count as 0, so ties are to be expected; a stable sort
  // leaves them in listing order.
  std::stable_sort(comments.begin(), comments.end(), [](const Listed& a, const Listed& b) { return a.time < b.time; });
  CborValue::Array out;
  out.reserve(comments.size());
  for (const Listed& c : comments) out.push_back(item_answer(*c.item));
  return CborValue::array(std::move(out));
}

frame::Answer forum_comment(const MethodDeps& deps, const Arguments& args) {
  auto uid = args.uid;
  auto key = args.key;
  auto post = args.post;
  if (!uid || !key || !post) return rpc::error(rpc::Code::Malformed, kExpectComment);
  const auto reply_to = args.reply_to;
  const std::string body = args.body.value_or("");
  // Checked before the store is touched, so an unusable body costs no lookup.
  if (!comment_body_fits(body)) return rpc::error(rpc::Code::Malformed, kBadBody);

  store::Store& store = *deps.services->store;
  auto follow = find_follow(store, *uid, *key);
  if (!follow) return rpc::error(rpc::Code::Malformed, "not following this forum");

  // The result has two layers: not ok means the read itself failed, while ok with nothing inside
  // means that no such document exists. They answer Failed and NotFound respectively.
  auto target = store.get(*post);
  if (!target.ok()) return rpc::error(rpc::Code::Failed, "post lookup: " + target.error().text());
  if (!*target || !has_type(**target, "forumPost")) return rpc::error(rpc::Code::NotFound, "post not found");
  // A missing or malformed forum field makes id_of return none, which never equals a key, so such
  // a post is refused as well.
  if (id_of((*target)->get("forum")) != *key) return rpc::error(rpc::Code::Malformed, "post is in another forum");
  if (id_of((*target)->get("license")) != follow->license)
    return rpc::error(rpc::Code::Malformed, "post is under another license");

  if (reply_to) {
    auto parent = store.get(*reply_to);
    if (!parent.ok()) return rpc::error(rpc::Code::Failed, "replyTo lookup: " + parent.error().text());
    if (!*parent || !has_type(**parent, "forumComment"))
      return rpc::error(rpc::Code::NotFound, "replyTo: comment not found");
    // Keeps a reply chain within one post. The list is filtered by post and nested by replyTo, so
    // a parent under another post would be absent from the list its reply appears in.
    if (id_of((*parent)->get("post")) != *post)
      return rpc::error(rpc::Code::Malformed, "replyTo is not a comment on this post");
  }

  std::vector<std::pair<std::string, CborValue>> fields;
  fields.emplace_back("uid", CborValue::bytes(*uid));
  fields.emplace_back("forum", id_value(*key));
  // This is the follow's licence, which the check above has shown to equal the post's;
  // forum_comments later selects by the same value.
  fields.emplace_back("license", id_value(follow->license));
  fields.emplace_back("post", id_value(*post));
  // Without a parent the field is left out altogether, not stored as null.
  if (reply_to) fields.emplace_back("replyTo", id_value(*reply_to));
  fields.emplace_back("body", CborValue::text(body));
  fields.emplace_back("share", public_share());
  fields.emplace_back("write", store::write_rules_to_value(forum_comment_schema()));
  auto created = store.create("forumComment", store::Document(map_from_pairs(std::move(fields))), *uid);
  if (!created.ok()) return rpc::error(rpc::Code::Failed, "forum.comment: " + created.error().text());

  app_base::sync::emit_peer_notify(*deps.bus);
  return CborValue::map(map_from_pairs({{"hash", id_value(*created)}}));
}

}  // namespace forums
