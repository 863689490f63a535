#include "backend/boot.hpp"
#include "backend/schemas.hpp"
#include "sorv-app-base/backup_endpoints.hpp"
#include "sorv-app-base/core_signals.hpp"
#include "sorv-app-base/debug_endpoints.hpp"
#include "sorv-app-base/ds_endpoints.hpp"
#include "sorv-app-base/status_handlers.hpp"
#include "sorv-app-base/sync_signals.hpp"
#include "sync/pull_finished.hpp"
#include "transfer/attachments.hpp"
#include "transfer/methods.hpp"
#include "cards/ensure.hpp"
#include "cards/methods.hpp"
#include "base/env.hpp"
#include "app/desktop_methods.hpp"
#include "blobstore/backup_file_store.hpp"
#include "discussions/discussions.hpp"
#include "files/methods.hpp"
#include "forums/methods.hpp"
#include "forums/statements/schema.hpp"
#include "forums/types.hpp"
#include "identities/identities.hpp"
#include "invites/accept.hpp"
#include "lending/methods.hpp"
#include "notify/service.hpp"
#include "videos/playback.hpp"
#include "read_cursors/read_cursors.hpp"
#include "search/search.hpp"
#include "frame/read_schema.hpp"
#include "render/read_cursor.hpp"
#include "app/registrations.hpp"
#include "shared_state/ensure.hpp"
#include "lists/typed_lists.hpp"
#include "videos/video_lists.hpp"
#include "workspaces/methods.hpp"

namespace backend {

namespace {

using When = Registration::When;

// The app base's methods: the core's signals relayed, the bus's signals,
// the core's status, the documents and the trash, the stopped syncs, the
// document types and the developer's views.
void core_signals(const SetupHandles& h, const std::vector<std::string_view>& names) {
  app_base::register_core_signals(h.server, std::string(names.front()), h.services->app);
}
void bus_signals(const SetupHandles& h, const std::vector<std::string_view>& names) {
  h.bus->attach_rpc(h.server, std::string(names.front()));
}
void core_status(const SetupHandles& h, const std::vector<std::string_view>&) {
  app_base::register_core_status(h.server, h.bus);
}
void document_methods(const SetupHandles& h, const std::vector<std::string_view>&) {
  ds_endpoints::register_methods(h.server, h.services, h.bus);
}
void sync_methods(const SetupHandles& h, const std::vector<std::string_view>&) {
  app_base::sync::register_methods(h.server, *h.bus);
}
void schema_methods(const SetupHandles& h, const std::vector<std::string_view>&) {
  debug_endpoints::register_schema_methods(h.server, h.services->store);
}
void debug_methods(const SetupHandles& h, const std::vector<std::string_view>&) {
  debug_endpoints::register_methods(h.server, h.services);
}
void transfer_methods(const SetupHandles& h, const std::vector<std::string_view>& names) {
  transfer::register_methods(h.server, transfer::MethodDeps{h.services, h.transfer}, names);
}
// The recovery words, the backup key, the export and the restore, over the
// blob store; after a restore's files the missing attachments are queued.
void backup_methods(const SetupHandles& h, const std::vector<std::string_view>&) {
  backup_endpoints::register_methods(h.server, h.services, h.bus, "Quorin",
                                     std::make_shared<blobstore::BlobBackupFileStore>(h.blobs),
                                     pulls::after_restore_scan(h.rendered, h.transfer_slot, &transfer::auto_enqueue_missing));
}

// The grants, the lenders, the backup to a lender and the restore from one
// (which, like backup.restore, queues the missing attachments after its
// files): the boot's last registration.
void lending_methods(const SetupHandles& h, const std::vector<std::string_view>&) {
  lending::MethodDeps deps;
  deps.services = h.services;
  deps.bus = h.bus;
  deps.blobs = h.blobs;
  deps.lent = h.lent;
  deps.transfer = h.transfer;
  deps.after_restore = pulls::after_restore_scan(h.rendered, h.transfer_slot, &transfer::auto_enqueue_missing);
  lending::register_methods(h.server, std::move(deps));
}

// A method that holds nothing, under the place's one name, answered on the
// delivering thread.
template <auto Shape, auto Body>
void holding_nothing(const SetupHandles& h, const std::vector<std::string_view>& names) {
  page::add(h.server, std::string(names.front()), Shape(), Body, page::How{page::Run::Inline, {}});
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
  page::add_reading_args(h.server, std::string(names.front()),
                         [s = h.services, bus = h.bus](const cbor::CborValue& args) {
                           if (!s || !bus)
                             return frame::Answer(
                                 frame::failure(frame::kFailed, "workspacePublic.ensure get: no document store"));
                           return workspaces::workspace_public_ensure(*s, *bus, args);
                         });
}

// Handing a channel over writes through the store and signals peers.
void channel_update_task(const SetupHandles& h, const std::vector<std::string_view>& names) {
  page::add_reading_args(h.server, std::string(names.front()),
                         [s = h.services, bus = h.bus](const cbor::CborValue& args) {
                           if (!s || !bus)
                             return frame::Answer(frame::failure(frame::kFailed, "channel.update: no document store"));
                           return videos::channel_update(*s, *bus, args);
                         });
}

// Bringing a card in line writes through the store and signals peers.
void card_ensure(const SetupHandles& h, const std::vector<std::string_view>& names) {
  page::add(h.server, std::string(names.front()), cards::ensure_shape(),
            [handles = cards::EnsureHandles{h.services, h.bus}](const base::Bytes& uid, const base::Id32& hash) {
              return cards::ensure_card(handles, uid, hash);
            });
}

// Opening a card may add a pull root of the user and signal sync.
void card_open(const SetupHandles& h, const std::vector<std::string_view>& names) {
  cards::OpenHandles handles{h.rendered, h.services, h.shared, h.bus};
  page::add_reading_args(h.server, std::string(names.front()),
                         [handles](const cbor::CborValue& args) { return cards::card_open(handles, args); });
}

// Accepting writes through the store, adds a pull root and signals peers.
void invite_accept(const SetupHandles& h, const std::vector<std::string_view>& names) {
  invites::register_accept_method(h.server, std::string(names.front()),
                                  invites::AcceptHandles{h.services, h.rendered, h.bus, h.shared});
}

void app_state_hosts(const SetupHandles& h, const std::vector<std::string_view>& names) {
  shared_state::register_hosts_method(h.server, std::string(names.front()), h.shared);
}

// Read positions move through the store and signal peers; the marks of this
// process are the handler's own.
void mark_task(const SetupHandles& h, const std::vector<std::string_view>& names) {
  page::add_reading_args(h.server, std::string(names.front()),
                         [s = h.services, bus = h.bus, db = h.rendered,
                          recent = std::make_shared<read_cursors::RecentMarks>()](const cbor::CborValue& args) {
                           return read_cursors::read_cursor_mark(s, *bus, db, *recent, args);
                         });
}

// A playback position carries the time of its write.
void progress_set_task(const SetupHandles& h, const std::vector<std::string_view>& names) {
  page::add_reading_args(h.server, std::string(names.front()), [db = h.rendered](const cbor::CborValue& args) {
    return videos::video_progress_set(db, args, notify::unix_millis(base::env().wall_now()));
  });
}

}  // namespace

const std::vector<Registration>& page_methods() {
  static const std::vector<Registration> table = {
      {When::AppBase, {"core.signals"}, core_signals},
      {When::AppBase, {"signals"}, bus_signals},
      {When::AppBase, {"core.status"}, core_status},
      {When::AppBase,
       {"document.add", "document.edit", "document.save", "document.delete", "document.get", "document.purge",
        "trash.list", "trash.restore"},
       document_methods},
      {When::AppBase, {"sync.stopped"}, sync_methods},
      {When::AppBase,
       {"schema.list", "schema.get", "schema.capabilities", "schema.writeRules", "schema.allCapabilities"},
       schema_methods},
      {When::AppBase,
       {"debug.ds.export_plain", "debug.ds.get", "debug.ds.list", "debug.document.inspect", "debug.document.edits",
        "debug.document.verify"},
       debug_methods},
      {When::BeforeTypes, {"notify.viewing", "notify.clicked", "notify.test"}, notifier_methods},
      {When::BeforeTypes,
       {"background.stayConnected"},
       holding_nothing<backend::background_stay_connected_shape, backend::background_stay_connected>},
      {When::BeforeTypes, {"background.status"}, holding_nothing<backend::no_arguments, backend::background_status>},
      {When::BeforeTypes, {"locale.set"}, holding_nothing<backend::locale_set_shape, backend::locale_set>},
      {When::AfterReadSchema, {"admin.request"}, services_task<identities::admin_request>},
      {When::AfterReadSchema, {"identity.list"}, services_task_ignoring_args<identities::identity_list>},
      {When::AfterReadSchema, {"identity.get"}, services_method<identities::uid_shape, identities::identity_get>},
      {When::AfterReadSchema, {"host.get"}, services_task_ignoring_args<identities::host_get>},
      {When::AfterReadSchema, {"profile.get"}, rendered_method<identities::uid_shape, identities::profile_get>},
      {When::AfterReadSchema, {"profile.list"}, rendered_task_ignoring_args<identities::profile_list>},
      {When::AfterReadSchema, {"discussion.list"}, rendered_method<discussions::discussion_list_shape, discussions::discussion_list>},
      {When::AfterReadSchema, {"discussion.get"}, rendered_method<discussions::first_bytes_shape, discussions::discussion_get>},
      {When::AfterReadSchema, {"discussion.getByParent"}, rendered_method<discussions::first_bytes_shape, discussions::discussion_get_by_parent>},
      {When::AfterReadSchema, {"comment.tree"}, rendered_method<discussions::comment_tree_shape, discussions::comment_tree>},
      {When::AfterReadSchema, {"search"}, rendered_task<search::handle_search>},
      {When::AfterReadSchema, {"channel.list"}, rendered_task<videos::channel_list>},
      {When::AfterReadSchema, {"channel.update"}, channel_update_task},
      {When::AfterReadSchema, {"card.ensure"}, card_ensure},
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
      {When::AfterReadSchema, {"invite.accept"}, invite_accept},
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
      {When::AfterReadSchema, {"discussion.members"}, rendered_method<discussions::first_bytes_shape, discussions::discussion_members>},
      {When::AfterReadSchema,
       {"backup.status", "backup.setup", "backup.confirm", "backup.words", "backup.export", "backup.restore"},
       backup_methods},
      {When::AfterReadSchema, {"file.ingest"}, blob_method<files::file_ingest_answer>},
      {When::AfterReadSchema, {"file"}, blob_method<files::file_answer>},
      {When::AfterTransfer, {"transfer.add"}, transfer_methods},
      {When::AfterTransfer, {"files.heldBy"}, transfer_methods},
      {When::AfterTransfer, {"peer.self", "peers.online", "transfer.list", "transfer.retry", "transfer.cancel"},
       transfer_methods},
      {When::AfterTransfer,
       {"lending.list", "lending.set", "lending.remove", "storage.lenders", "backup.exportTo", "backup.list",
        "backup.restoreFrom"},
       lending_methods},
  };
  return table;
}

const std::vector<Registration>& registrations() {
  static const std::vector<Registration> setup_places = [] {
    std::vector<Registration> out;
    for (const auto& place : page_methods())
      if (place.when == When::BeforeTypes || place.when == When::AfterReadSchema) out.push_back(place);
    return out;
  }();
  return setup_places;
}

void register_places(const SetupHandles& handles, When when) {
  for (const auto& place : page_methods())
    if (place.when == when && place.add) place.add(handles, place.methods);
}

void setup(sdk::RpcServer& server, const services::SharedServices& services,
           const std::shared_ptr<app_base::SignalBus>& bus, const services::RenderedDb& rendered,
           const std::shared_ptr<BlobStore>& blob_store, const std::shared_ptr<SharedState>& shared_state,
           std::shared_ptr<TransferSlot> transfer_slot) {
  const SetupHandles handles{server, services, bus, rendered, blob_store, shared_state, nullptr,
                             std::move(transfer_slot)};

  if (services) shared_state->services.set(services);

  register_places(handles, When::BeforeTypes);

  // A type the store refuses (already registered, or a schema that does not
  // compile) is left as the store has it; the start goes on.
  if (services && services->store)
    for (auto* schemas : {&builtin_schemas, &forum_schemas})
      for (auto& decl : (*schemas)()) (void)services->store->register_schema(std::move(decl), {});

  // The flat rows of a converted table come back from the documents, or the
  // read positions would be lost and the next mark would add a second
  // cursor.
  if (frame::ensure_read_schema(rendered) && services && services->store)
    render::rerender_read_cursors(*services->store, rendered);

  register_places(handles, When::AfterReadSchema);
}

}  // namespace backend
