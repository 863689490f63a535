#include "forums/methods.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>

#include "base/env.hpp"
#include "base/runtime.hpp"
#include "document-store/doc_cbor.hpp"
#include "document-store/schema_answers.hpp"
#include "forums/announce.hpp"
#include "forums/args.hpp"
#include "forums/comments.hpp"
#include "forums/keys.hpp"
#include "forums/posts.hpp"
#include "forums/reads.hpp"
#include "forums/statements/methods.hpp"
#include "forums/types.hpp"
#include "forums/withdraw.hpp"
#include "frame/method_frame.hpp"

namespace forums {

namespace {

using cbor::CborValue;

constexpr const char* kExpectFollow = "expected {uid, title, description, license: 32 bytes}";
constexpr const char* kExpectUnfollow = "expected {uid, key: 32 bytes}";
constexpr const char* kExpectList = "expected {uid}";

int64_t now_millis() {
  const auto since = base::env().wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

// An item's activity time: its `updatedAt`, else its `createdAt`, else 0.
int64_t activity_time(const ForumItem& item) {
  for (const char* name : {"updatedAt", "createdAt"})
    if (const CborValue* v = item.content.get(name))
      if (auto t = int64_of(*v)) return *t;
  return 0;
}

}  // namespace

void forum_key_method(sdk::MethodCall call, sdk::Reply reply) {
  const std::string title = arg_text(call.args, "title").value_or("");
  const std::string description = arg_text(call.args, "description").value_or("");
  const base::Id32& license = store::license_v1();
  auto keyed = forum_key(title, description, license);
  if (!keyed.ok()) return std::move(reply).error(400, keyed.error());
  std::move(reply).ack(CborValue::map(map_from_pairs({{"key", id_value(keyed->key)}, {"license", id_value(license)}})));
}

void forum_follow(const MethodDeps& deps, CborValue args, sdk::Reply reply) {
  auto uid = arg_bytes(args, "uid");
  auto license = arg_id(args, "license");
  if (!uid || !license) return std::move(reply).error(400, kExpectFollow);
  const std::string title = arg_text(args, "title").value_or("");
  const std::string description = arg_text(args, "description").value_or("");
  auto keyed = forum_key(title, description, *license);
  if (!keyed.ok()) return std::move(reply).error(400, keyed.error());

  if (!find_follow(*deps.services->store, *uid, keyed->key)) {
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
    if (!created.ok()) return std::move(reply).error(500, "forumFollow add: " + created.error().text());
    deps.bus->emit_signal("peer.notify", {});
  }
  deps.bus->emit_signal("forum.trigger_sync", {CborValue::bytes(*uid)});
  std::move(reply).ack(CborValue::map(map_from_pairs({{"key", id_value(keyed->key)}})));
}

void forum_unfollow(const MethodDeps& deps, CborValue args, sdk::Reply reply) {
  auto uid = arg_bytes(args, "uid");
  auto key = arg_id(args, "key");
  if (!uid || !key) return std::move(reply).error(400, kExpectUnfollow);
  bool deleted = false;
  for (const FollowRecord& follow : find_follows(*deps.services->store, *uid, *key)) {
    auto gone = deps.services->store->delete_document(*uid, follow.hash);
    if (!gone.ok()) return std::move(reply).error(500, "forum.unfollow: " + gone.error().text());
    deleted = true;
  }
  if (deleted) deps.bus->emit_signal("peer.notify", {});
  std::move(reply).ack(CborValue::map());
}

void forum_list(const MethodDeps& deps, CborValue args, sdk::Reply reply) {
  auto uid = arg_bytes(args, "uid");
  if (!uid) return std::move(reply).error(400, kExpectList);
  HashSet seen;
  CborValue::Array entries;
  for (const FollowRecord& follow : find_follows(*deps.services->store, *uid, std::nullopt)) {
    if (!seen.insert(follow.forum).second) continue;
    auto items = load_forum_items(deps.rendered, *deps.services->store, follow.forum, follow.license);
    if (!items.ok()) return std::move(reply).error(500, items.error());
    int64_t posts = 0;
    int64_t last = 0;
    for (const ForumItem& item : *items) {
      if (item.links.kind == ItemKind::Post) ++posts;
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
  std::move(reply).ack(CborValue::array(std::move(entries)));
}

namespace {

using TaskFn = void (*)(const MethodDeps&, CborValue, sdk::Reply);

// Each call becomes one task nobody awaits; the task alone answers.
void register_task(sdk::RpcServer& server, std::string_view name, const MethodDeps& deps, TaskFn task) {
  server.register_method(std::string(name), [deps, task](sdk::MethodCall call, sdk::Reply reply) {
    (void)base::Runtime::global().spawn(
        [deps, task, args = std::move(call.args), reply = std::move(reply)]() mutable {
          if (!deps.services || !deps.services->store)
            return std::move(reply).error(409, "document store not set up");
          task(deps, std::move(args), std::move(reply));
        });
  });
}

using AnswerFn = frame::Answer (*)(const MethodDeps&, const CborValue&);

// The same through the method frame, for bodies that return their answer.
void register_answering(sdk::RpcServer& server, std::string_view name, const MethodDeps& deps, AnswerFn body) {
  frame::register_task(server, std::string(name), [deps, body](CborValue args) -> frame::Answer {
    if (!deps.services || !deps.services->store) return frame::failure(409, "document store not set up");
    return body(deps, args);
  });
}

}  // namespace

void register_methods(sdk::RpcServer& server, const MethodDeps& deps, const std::vector<std::string_view>& names) {
  for (std::string_view name : names) {
    if (name == "forum.key") {
      server.register_method("forum.key", &forum_key_method);
    } else if (name == "forum.follow") {
      register_task(server, name, deps, &forum_follow);
    } else if (name == "forum.unfollow") {
      register_task(server, name, deps, &forum_unfollow);
    } else if (name == "forum.list") {
      register_task(server, name, deps, &forum_list);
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
