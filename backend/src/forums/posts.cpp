/*
 * Builds the page of posts that a forum listing answers with, and checks and stores new posts.
 * Both directions start from the user's follow, whose licence selects the items to show and is
 * stamped on what is written. For a listing, load_forum_items supplies posts and comments
 * together, and posts_page turns the comments into counts and the posts into a sorted, cut list.
 * For a new post, the texts and the follow are checked before the cross-post target is read, and
 * the bus is signalled after the store has accepted the document.
 */
#include "forums/posts.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "document-store/schema_answers.hpp"
#include "forums/arguments.hpp"
#include "forums/values.hpp"
#include "forums/keys.hpp"
#include "forums/types.hpp"
#include "sorv-app-base/rpc_codes.hpp"
#include "sorv-app-base/sync_signals.hpp"

namespace forums {

namespace {

using cbor::CborValue;

constexpr const char* kExpectPosts = "expected {uid, key: 32 bytes, limit?, before?}";
constexpr const char* kExpectPost = "expected {uid, key: 32 bytes, title, body, crossOf?}";
constexpr const char* kBadTitle = "post title must be 1\u2013300 characters";
constexpr const char* kLongBody = "post body is too long";

}  // namespace

PostPage post_page(const Arguments& args) {
  PostPage page;
  const int64_t wanted = args.limit.value_or(kDefaultPageSize);
  // Clamped while still signed: -5 becomes 1, where casting first would turn it into a huge size.
  // Likewise 0 becomes 1 and 1000 becomes 200.
  page.limit = static_cast<size_t>(std::clamp<int64_t>(wanted, 1, kMaxPageSize));
  page.before = args.before;
  return page;
}

// A post whose time falls back to 0 sorts behind those with a positive time and passes any
// positive `before`.
int64_t created_at(const ForumItem& item) {
  const CborValue* v = item.content.get("createdAt");
  return v ? int64_of(*v).value_or(0) : 0;
}

// One pass counts the comments and collects the posts. The counts are looked up after the loop, so
// a comment may stand before or after its post in `items`. Candidates point into `items`, which
// must outlive the sort and the output loop.
CborValue posts_page(const std::vector<ForumItem>& items, const PostPage& page) {
  std::unordered_map<base::Id32, int64_t, KeyedIdHash> comments;
  struct Candidate {
    int64_t time;
    const ForumItem* item;
  };
  std::vector<Candidate> candidates;
  for (const ForumItem& item : items) {
    if (item.links.kind == ItemKind::Comment) {
      if (item.links.post) ++comments[*item.links.post];
      continue;
    }
    const int64_t time = created_at(item);
    // The bound is strict: with `before` 200, posts at 300 and 200 are left out and one at 100
    // stays.
    if (page.before && !(time < *page.before)) continue;
    candidates.push_back({time, &item});
  }
  // Sorted before the cut, so `limit` drops the oldest: times 100, 300, 200 with limit 2 give 300,
  // 200. The stable sort is what keeps equal times in load order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.time > b.time; });
  const size_t n = std::min(candidates.size(), page.limit);
  CborValue::Array out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const ForumItem& post = *candidates[i].item;
    auto count = comments.find(post.links.hash);
    // A post without comments has no entry in the map and is reported with 0.
    out.push_back(item_answer(post, {{"commentCount", CborValue::integer(count == comments.end() ? 0 : count->second)}}));
  }
  return CborValue::array(std::move(out));
}

frame::Answer forum_posts(const MethodDeps& deps, const Arguments& args) {
  auto uid = args.uid;
  auto key = args.key;
  if (!uid || !key) return rpc::error(rpc::Code::Malformed, kExpectPosts);
  const PostPage page = post_page(args);
  const store::Store& store = *deps.services->store;
  auto follow = find_follow(store, *uid, *key);
  if (!follow) return CborValue::array({});
  auto items = load_forum_items(deps.rendered, store, *key, follow->license);
  if (!items.ok()) return rpc::error(rpc::Code::Failed, items.error());
  return posts_page(*items, page);
}

// Lengths are code points, not bytes: 300 two-byte characters pass although they take 600 bytes. A
// title of white space alone trims to nothing and fails. The result is a copy because `trimmed` is
// a view into the argument.
base::Result<std::string> check_post_texts(const std::string& title, const std::string& body) {
  const std::string_view trimmed = trim(title);
  const size_t chars = code_points(trimmed);
  if (chars < 1 || chars > kMaxPostTitleChars) return rpc::error(rpc::Code::Malformed, kBadTitle);
  if (code_points(body) > kMaxPostBodyChars) return rpc::error(rpc::Code::Malformed, kLongBody);
  return std::string(trimmed);
}

frame::Answer forum_post(const MethodDeps& deps, const Arguments& args) {
  auto uid = args.uid;
  auto key = args.key;
  if (!uid || !key) return rpc::error(rpc::Code::Malformed, kExpectPost);
  const std::string body = args.body.value_or("");
  QTRY(std::string title, check_post_texts(args.title.value_or(""), body));

  store::Store& store = *deps.services->store;
  auto follow = find_follow(store, *uid, *key);
  if (!follow) return rpc::error(rpc::Code::Malformed, "not following this forum");

  const auto cross_of = args.cross_of;
  if (cross_of) {
    // Three cases are told apart: the store failing to read, no such document, and a document of
    // another type. The last two give the same answer, and a document without a type falls under
    // them too.
    auto target = store.get(*cross_of);
    if (!target.ok()) return rpc::error(rpc::Code::Failed, "crossOf: " + target.error().text());
    if (!*target || (*target)->doc_type() != std::optional<std::string_view>("forumPost"))
      return rpc::error(rpc::Code::NotFound, "crossOf: post not found");
  }

  std::vector<std::pair<std::string, CborValue>> fields;
  fields.emplace_back("uid", CborValue::bytes(*uid));
  fields.emplace_back("forum", id_value(*key));
  // The licence must be that of the follow, because select_consistent_items drops items whose
  // licence differs and the author would not see the post in the listing.
  fields.emplace_back("license", id_value(follow->license));
  if (cross_of) fields.emplace_back("crossOf", id_value(*cross_of));
  fields.emplace_back("title", CborValue::text(std::move(title)));
  fields.emplace_back("body", CborValue::text(body));
  fields.emplace_back("share", public_share());
  fields.emplace_back("write", store::write_rules_to_value(forum_post_schema()));
  auto created = store.create("forumPost", store::Document(map_from_pairs(std::move(fields))), *uid);
  if (!created.ok()) return rpc::error(rpc::Code::Failed, "forum.post: " + created.error().text());

  app_base::sync::emit_peer_notify(*deps.bus);
  return CborValue::map(map_from_pairs({{"hash", id_value(*created)}}));
}

}  // namespace forums
