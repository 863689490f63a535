#include "backend/boot.hpp"
#include "backend/schemas.hpp"
#include "cards/methods.hpp"
#include "base/env.hpp"
#include "app/desktop_methods.hpp"
#include "discussions/discussions.hpp"
#include "files/methods.hpp"
#include "forums/methods.hpp"
#include "forums/statements/schema.hpp"
#include "forums/types.hpp"
#include "identities/identities.hpp"
#include "notify/service.hpp"
#include "videos/playback.hpp"
#include "read_cursors/read_cursors.hpp"
#include "frame/read_schema.hpp"
#include "app/registrations.hpp"
#include "shared_state/ensure.hpp"
#include "lists/typed_lists.hpp"
#include "videos/video_lists.hpp"
#include "workspaces/methods.hpp"

namespace backend {

namespace {

using When = Registration::When;

// A method that holds nothing, under the place's one name.
template <void (*Handler)(sdk::MethodCall, sdk::Reply)>
void holding_nothing(const SetupHandles& h, const std::vector<std::string_view>& names) {
  h.server.register_method(std::string(names.front()), Handler);
}

// A blob store method under the place's one name, answered on the
// delivering thread.
template <frame::Answer (*Body)(const blobstore::BlobStore&, const cbor::CborValue&)>
void blob_method(const SetupHandles& h, const std::vector<std::string_view>& names) {
  files::register_blob_method<Body>(h.server, std::string(names.front()), h.blobs);
}

// The process's notifier, made on first use, and its page methods.
void notifier_methods(const SetupHandles& h, const std::vector<std::string_view>&) {
  auto service = notify::service(h.bus, h.services, h.rendered);
  notifications::register_methods(h.server, service->notifier);
}

// The forum module's methods of one place.
void forum_methods(const SetupHandles& h, const std::vector<std::string_view>& names) {
  forums::MethodDeps deps{h.services, h.rendered, h.bus};
  forums::register_methods(h.server, deps, names);
}

// The forum types, declared after the application's own.
std::vector<schema::SchemaDecl> forum_schemas() {
  std::vector<schema::SchemaDecl> out;
  out.push_back(forums::forum_post_schema());
  out.push_back(forums::forum_comment_schema());
  out.push_back(forums::forum_follow_schema());
  out.push_back(statements::forum_statement_schema());
  return out;
}

// The typed list of one document type under the place's one name.
constexpr char kAlbum[] = "album";
constexpr char kPlaylist[] = "playlist";
constexpr char kPresentation[] = "presentation";
template <const char* Type>
void typed_list(const SetupHandles& h, const std::vector<std::string_view>& names) {
  lists::register_typed_list(h.server, std::string(names.front()), Type, h.rendered);
}

// Publishing writes through the store and signals peers.
void publish_task(const SetupHandles& h, const std::vector<std::string_view>& names) {
  frame::register_task(h.server, std::string(names.front()), [s = h.services, bus = h.bus](cbor::CborValue args) {
    if (!s || !bus) return frame::Answer(frame::failure(frame::kFailed, "workspacePublic.ensure get: no document store"));
    return workspaces::workspace_public_ensure(*s, *bus, args);
  });
}

// Opening a card may add a pull root of the user and signal sync.
void card_open(const SetupHandles& h, const std::vector<std::string_view>& names) {
  cards::OpenHandles handles{h.rendered, h.services, h.shared, h.bus};
  frame::register_task(h.server, std::string(names.front()),
                     [handles](cbor::CborValue args) { return cards::card_open(handles, args); });
}

void app_state_hosts(const SetupHandles& h, const std::vector<std::string_view>& names) {
  shared_state::register_hosts_method(h.server, std::string(names.front()), h.shared);
}

// Read positions move through the store and signal peers; the marks of this
// process are the handler's own.
void mark_task(const SetupHandles& h, const std::vector<std::string_view>& names) {
  frame::register_task(h.server, std::string(names.front()),
                     [s = h.services, bus = h.bus, db = h.rendered,
                      recent = std::make_shared<read_cursors::RecentMarks>()](cbor::CborValue args) {
                       return read_cursors::read_cursor_mark(s, *bus, db, *recent, args);
                     });
}

// A playback position carries the time of its write.
void progress_set_task(const SetupHandles& h, const std::vector<std::string_view>& names) {
  frame::register_task(h.server, std::string(names.front()), [db = h.rendered](cbor::CborValue args) {
    return videos::video_progress_set(db, args, notify::unix_millis(base::env().wall_now()));
  });
}

}  // namespace

const std::vector<Registration>& registrations() {
  static const std::vector<Registration> table = {
      {When::BeforeTypes, {"notify.viewing", "notify.clicked", "notify.test"}, notifier_methods},
      {When::BeforeTypes, {"background.stayConnected"}, holding_nothing<backend::background_stay_connected>},
      {When::BeforeTypes, {"background.status"}, holding_nothing<backend::background_status>},
      {When::BeforeTypes, {"locale.set"}, holding_nothing<backend::locale_set>},
      {When::AfterReadSchema, {"admin.request"}, services_task<identities::admin_request>},
      {When::AfterReadSchema, {"identity.list"}, services_task_ignoring_args<identities::identity_list>},
      {When::AfterReadSchema, {"identity.get"}, services_task<identities::identity_get>},
      {When::AfterReadSchema, {"host.get"}, services_task_ignoring_args<identities::host_get>},
      {When::AfterReadSchema, {"profile.get"}, rendered_task<identities::profile_get>},
      {When::AfterReadSchema, {"profile.list"}, rendered_task_ignoring_args<identities::profile_list>},
      {When::AfterReadSchema, {"discussion.list"}, rendered_task<discussions::discussion_list>},
      {When::AfterReadSchema, {"discussion.get"}, rendered_task<discussions::discussion_get>},
      {When::AfterReadSchema, {"discussion.getByParent"}, rendered_task<discussions::discussion_get_by_parent>},
      {When::AfterReadSchema, {"comment.tree"}, rendered_task<discussions::comment_tree>},
      {When::AfterReadSchema, {"search"}, nullptr},
      {When::AfterReadSchema, {"channel.list"}, rendered_task<videos::channel_list>},
      {When::AfterReadSchema, {"card.ensure"}, nullptr},
      {When::AfterReadSchema, {"card.list"}, rendered_task<cards::card_list>},
      {When::AfterReadSchema, {"card.open"}, card_open},
      {When::AfterReadSchema, {"forum.key"}, forum_methods},
      {When::AfterReadSchema, {"forum.announce"}, forum_methods},
      {When::AfterReadSchema, {"forum.follow", "forum.unfollow", "forum.list"}, forum_methods},
      {When::AfterReadSchema, {"forum.posts", "forum.post", "forum.comments", "forum.comment"}, forum_methods},
      {When::AfterReadSchema, {"forum.react", "forum.statements", "forum.notes"}, forum_methods},
      {When::AfterReadSchema, {"forum.withdraw"}, forum_methods},
      {When::AfterReadSchema, {"workspace.list"}, rendered_task<workspaces::workspace_list>},
      {When::AfterReadSchema, {"workspace.get"}, rendered_task<workspaces::workspace_get>},
      {When::AfterReadSchema, {"workspacePublic.ensure"}, publish_task},
      {When::AfterReadSchema, {"videoPost.list"}, rendered_task<videos::video_post_list>},
      {When::AfterReadSchema, {"album.list"}, typed_list<kAlbum>},
      {When::AfterReadSchema, {"playlist.list"}, typed_list<kPlaylist>},
      {When::AfterReadSchema, {"presentation.list"}, typed_list<kPresentation>},
      {When::AfterReadSchema, {"invite.list"}, rendered_task_ignoring_args<cards::invite_list>},
      {When::AfterReadSchema, {"invite.accept"}, nullptr},
      {When::AfterReadSchema, {"appState.hosts"}, app_state_hosts},
      {When::AfterReadSchema, {"subscription.list"}, rendered_task<videos::subscription_list>},
      {When::AfterReadSchema, {"subscription.check"}, rendered_task<videos::subscription_check>},
      {When::AfterReadSchema, {"readCursor.list"}, rendered_task<read_cursors::read_cursor_list>},
      {When::AfterReadSchema, {"readCursor.get"}, rendered_task<read_cursors::read_cursor_get>},
      {When::AfterReadSchema, {"readCursor.mark"}, mark_task},
      {When::AfterReadSchema, {"video.progress.get"}, rendered_task<videos::video_progress_get>},
      {When::AfterReadSchema, {"video.progress.set"}, progress_set_task},
      {When::AfterReadSchema, {"video.progress.list"}, rendered_task<videos::video_progress_list>},
      {When::AfterReadSchema, {"schema.temporal"}, rendered_task<lists::schema_temporal>},
      {When::AfterReadSchema, {"discussion.members"}, rendered_task<discussions::discussion_members>},
      {When::AfterReadSchema,
       {"backup.status", "backup.setup", "backup.confirm", "backup.words", "backup.export", "backup.restore"},
       nullptr},
      {When::AfterReadSchema, {"file.ingest"}, blob_method<files::file_ingest_answer>},
      {When::AfterReadSchema, {"file"}, blob_method<files::file_answer>},
  };
  return table;
}

namespace {

void register_places(const SetupHandles& handles, When when) {
  for (const auto& place : registrations())
    if (place.when == when && place.add) place.add(handles, place.methods);
}

}  // namespace

void setup(sdk::RpcServer& server, const services::SharedServices& services,
           const std::shared_ptr<app_base::SignalBus>& bus, const services::RenderedDb& rendered,
           const std::shared_ptr<BlobStore>& blob_store, const std::shared_ptr<SharedState>& shared_state) {
  const SetupHandles handles{server, services, bus, rendered, blob_store, shared_state};

  if (services) shared_state->services.set(services);

  register_places(handles, When::BeforeTypes);

  // A type the store refuses (already registered, or a schema that does not
  // compile) is left as the store has it; the start goes on.
  if (services && services->store)
    for (auto* schemas : {&builtin_schemas, &forum_schemas})
      for (auto& decl : (*schemas)()) (void)services->store->register_schema(std::move(decl), {});

  frame::ensure_read_schema(rendered);

  register_places(handles, When::AfterReadSchema);
}

}  // namespace backend
