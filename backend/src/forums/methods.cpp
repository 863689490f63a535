/*
 * Answers the calls that name, follow, unfollow and list forums, and binds the names of the forum
 * methods to their handlers. The follow state is held as forumFollow documents in the store:
 * following adds one when the lookup finds none, unfollowing deletes those that match, and listing
 * joins the follows with the items loaded for their forums. register_methods picks a function by
 * name and, for whatever needs the store, goes through register_answering, which pairs the body
 * with the store_ready check. The bodies therefore dereference the store without testing it again.
 */
#include "forums/methods.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>

#include "base/env.hpp"
#include "document-store/doc_cbor.hpp"
#include "document-store/schema_answers.hpp"
#include "forums/announce.hpp"
#include "forums/arguments.hpp"
#include "forums/values.hpp"
#include "forums/comments.hpp"
#include "forums/keys.hpp"
#include "forums/posts.hpp"
#include "forums/reads.hpp"
#include "forums/statements/methods.hpp"
#include "forums/types.hpp"
#include "forums/withdraw.hpp"
#include "frame/method_frame.hpp"
#include "sorv-app-base/rpc_codes.hpp"
#include "sorv-app-base/sync_signals.hpp"

namespace forums {

namespace {

using cbor::CborValue;

constexpr const char* kExpectFollow = "expected {uid, title, description, license: 32 bytes}";
constexpr const char* kExpectUnfollow = "expected {uid, key: 32 bytes}";
constexpr const char* kExpectList = "expected {uid}";

// A clock reading before the epoch gives a negative count, which becomes 0, so a stored
// `followedAt` is not negative.
int64_t now_millis() {
  const auto since = base::env().wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

// An item's activity time: its `updatedAt`, else its `createdAt`, else 0.
int64_t activity_time(const ForumItem& item) {
  // An `updatedAt` that int64_of cannot convert falls through to `createdAt`, so a mistyped value
  // does not hide the creation time.
  for (const char* name : {"updatedAt", "createdAt"})
    if (const CborValue* v = item.content.get(name))
      if (auto t = int64_of(*v)) return *t;
  return 0;
}

}  // namespace

// A missing title becomes the empty string and so fails in forum_key with the title check's own
// text, while a missing description is a valid empty one. The licence goes back with the key
// because the key depends on it: a caller must pass the same licence to `forum.follow` to reach
// the same forum.
frame::Answer forum_key_method(const Arguments& args) {
  const std::string title = args.title.value_or("");
  const std::string description = args.description.value_or("");
  const base::Id32& license = store::license_v1();
  auto keyed = forum_key(title, description, license);
  if (!keyed.ok()) return rpc::error(rpc::Code::Malformed, keyed.error());
  return CborValue::map(map_from_pairs({{"key", id_value(keyed->key)}, {"license", id_value(license)}}));
}

// The key is derived here from the texts and the licence and is not taken from the caller, so a
// stored follow cannot name a key that its own texts do not produce. A missing uid or licence
// answers with kExpectFollow; a missing title gets the answer of the title check instead.
frame::Answer forum_follow(const MethodDeps& deps, const Arguments& args) {
  auto uid = args.uid;
  auto license = args.license;
  if (!uid || !license) return rpc::error(rpc::Code::Malformed, kExpectFollow);
  const std::string title = args.title.value_or("");
  const std::string description = args.description.value_or("");
  auto keyed = forum_key(title, description, *license);
  if (!keyed.ok()) return rpc::error(rpc::Code::Malformed, keyed.error());

  // Looking first makes a repeated follow harmless: the second call writes nothing and the first
  // `followedAt` stays.
  if (!find_follow(*deps.services->store, *uid, keyed->key)) {
    // The trimmed texts from forum_key are stored, not the arguments, because the key was computed
    // over the trimmed form.
    store::Document doc(map_from_pairs({
        {"uid", CborValue::bytes(*uid)},
        {"forum", id_value(keyed->key)},
        {"title", CborValue::text(keyed->title)},
        {"description", CborValue::text(keyed->description)},
        {"license", id_value(*license)},
        {"followedAt", CborValue::integer(now_millis())},
        {"share", CborValue::map(map_from_pairs({{"self", CborValue::boolean(true)}}))},
        {"write", store::write_rules_to_value(forum_follow_schema())},
    }));
    auto created = deps.services->store->create("forumFollow", std::move(doc), *uid);
    if (!created.ok()) return rpc::error(rpc::Code::Failed, "forumFollow add: " + created.error().text());
    app_base::sync::emit_peer_notify(*deps.bus);
  }
  // Outside the branch on purpose: following a forum again writes no document but still asks for a
  // sync.
  deps.bus->emit_signal("forum.trigger_sync", {CborValue::bytes(*uid)});
  return CborValue::map(map_from_pairs({{"key", id_value(keyed->key)}}));
}

frame::Answer forum_unfollow(const MethodDeps& deps, const Arguments& args) {
  auto uid = args.uid;
  auto key = args.key;
  if (!uid || !key) return rpc::error(rpc::Code::Malformed, kExpectUnfollow);
  bool deleted = false;
  // Several follow documents may exist for one key. Deleting just the earliest would leave the
  // forum followed, since find_follow would then return the next one. When nothing matches, the
  // loop does not run and the answer is still an empty map, without a signal.
  for (const FollowRecord& follow : find_follows(*deps.services->store, *uid, *key)) {
    auto gone = deps.services->store->delete_document(*uid, follow.hash);
    if (!gone.ok()) return rpc::error(rpc::Code::Failed, "forum.unfollow: " + gone.error().text());
    deleted = true;
  }
  if (deleted) app_base::sync::emit_peer_notify(*deps.bus);
  return CborValue::map();
}

frame::Answer forum_list(const MethodDeps& deps, const Arguments& args) {
  auto uid = args.uid;
  if (!uid) return rpc::error(rpc::Code::Malformed, kExpectList);
  // Forums already listed. find_follows sorts by follow time, so the first insert of a key is its
  // earliest follow: with follows of one forum at 1000 and 2000, the entry says 1000 and the
  // second is skipped.
  HashSet seen;
  CborValue::Array entries;
  for (const FollowRecord& follow : find_follows(*deps.services->store, *uid, std::nullopt)) {
    if (!seen.insert(follow.forum).second) continue;
    // The items are selected under the licence of this follow. A failed load ends the whole call,
    // so a caller does not get a list with some forums left out.
    auto items = load_forum_items(deps.rendered, *deps.services->store, follow.forum, follow.license);
    if (!items.ok()) return rpc::error(rpc::Code::Failed, items.error());
    int64_t posts = 0;
    int64_t last = 0;
    for (const ForumItem& item : *items) {
      if (item.links.kind == ItemKind::Post) ++posts;
      // Comments move the last activity but do not count as posts. A post created at 100 and
      // updated at 300 with one comment from 250 gives posts 1 and lastActivity 300; a forum
      // without items gives 0 for both.
      last = std::max(last, activity_time(item));
    }
    entries.push_back(CborValue::map(map_from_pairs({
        {"key", id_value(follow.forum)},
        {"title", CborValue::text(follow.title)},
        {"description", CborValue::text(follow.description)},
        {"license", id_value(follow.license)},
        {"followedAt", CborValue::integer(follow.followed_at)},
        {"posts", CborValue::integer(posts)},
        {"lastActivity", CborValue::integer(last)},
    })));
  }
  return CborValue::array(std::move(entries));
}

namespace {

// Each call becomes one task of the frame, refused while the store is not
// set up.
page::How store_ready(const MethodDeps& deps) {
  // The lambda holds its own copy of `deps`, as it is called long after registration returns.
  return page::How{page::Run::Task, [deps]() -> std::optional<base::Error> {
                     if (!deps.services || !deps.services->store)
                       return rpc::error(rpc::Code::Conflict, "document store not set up");
                     return std::nullopt;
                   }};
}

using AnswerFn = frame::Answer (*)(const MethodDeps&, const Arguments&);

// `name` is a view and is copied into a string for the server; `deps` and `body` are captured by
// value for the same reason, since the handler outlives this call.
void register_answering(sdk::RpcServer& server, std::string_view name, const MethodDeps& deps, AnswerFn body) {
  page::add(
      server, std::string(name), arguments_shape(), [deps, body](const Arguments& args) { return body(deps, args); },
      store_ready(deps));
}

}  // namespace

// A new method needs a branch here as well as a handler; without the branch its name is skipped
// with no error.
void register_methods(sdk::RpcServer& server, const MethodDeps& deps, const std::vector<std::string_view>& names) {
  for (std::string_view name : names) {
    if (name == "forum.key") {
      // Runs inline and without a readiness check because forum_key_method touches neither the
      // store nor the bus, so it can answer before the store is set up.
      page::add(server, "forum.key", arguments_shape(), &forum_key_method, page::How{page::Run::Inline, {}});
    } else if (name == "forum.follow") {
      register_answering(server, name, deps, &forum_follow);
    } else if (name == "forum.unfollow") {
      register_answering(server, name, deps, &forum_unfollow);
    } else if (name == "forum.list") {
      register_answering(server, name, deps, &forum_list);
    } else if (name == "forum.announce") {
      register_answering(server, name, deps, &forum_announce);
    } else if (name == "forum.posts") {
      register_answering(server, name, deps, &forum_posts);
    } else if (name == "forum.post") {
      register_answering(server, name, deps, &forum_post);
    } else if (name == "forum.comments") {
      register_answering(server, name, deps, &forum_comments);
    } else if (name == "forum.comment") {
      register_answering(server, name, deps, &forum_comment);
    } else if (name == "forum.withdraw") {
      register_answering(server, name, deps, &forum_withdraw);
    } else if (name == "forum.react") {
      register_answering(server, name, deps, &statements::forum_react);
    } else if (name == "forum.statements") {
      register_answering(server, name, deps, &statements::forum_statements);
    } else if (name == "forum.notes") {
      register_answering(server, name, deps, &statements::forum_notes);
    }
  }
}

}  // namespace forums
