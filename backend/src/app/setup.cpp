#include "backend/boot.hpp"
#include "app/schemas.hpp"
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
#include "app/read_schema.hpp"
#include "render/read_cursor.hpp"
#include "app/registrations.hpp"
#include "shared_state/ensure.hpp"
#include "lists/typed_lists.hpp"
#include "videos/video_lists.hpp"
#include "workspaces/methods.hpp"

namespace backend {

namespace {

using When = Registration::When;
constexpr page::Run Inline = page::Run::Inline;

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

// Refuses a call while the document store or the bus is missing, with the
// method's own text, before its arguments are read.
page::How store_and_bus(const SetupHandles& h, std::string text) {
  return page::How{page::Run::Task,
                   [s = h.services, bus = h.bus, text = std::move(text)]() -> std::optional<base::Error> {
                     if (!s || !bus) return frame::failure(frame::kFailed, text);
                     return std::nullopt;
                   }};
}

// Publishing writes through the store and signals peers.
void publish_task(const SetupHandles& h, const std::vector<std::string_view>& names) {
  page::add(
      h.server, std::string(names.front()), workspaces::publish_shape(),
      [s = h.services, bus = h.bus](const base::Bytes& uid, const base::Bytes& org, const cbor::CborValue& options) {
        return workspaces::workspace_public_ensure(*s, *bus, uid, org, options);
      },
      store_and_bus(h, "workspacePublic.ensure get: no document store"));
}

// Handing a channel over writes through the store and signals peers.
void channel_update_task(const SetupHandles& h, const std::vector<std::string_view>& names) {
  page::add(
      h.server, std::string(names.front()), videos::channel_update_shape(),
      [s = h.services, bus = h.bus](const base::Bytes& caller, const base::Id32& channel, const base::Bytes& owner) {
        return videos::channel_update(*s, *bus, caller, channel, owner);
      },
      store_and_bus(h, "channel.update: no document store"));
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
  page::add(h.server, std::string(names.front()), cards::open_shape(),
            [handles](const base::Bytes& uid, const base::Bytes& card) { return cards::card_open(handles, uid, card); });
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
  page::add(h.server, std::string(names.front()), read_cursors::mark_shape(),
            [s = h.services, bus = h.bus, db = h.rendered, recent = std::make_shared<read_cursors::RecentMarks>()](
                const base::Bytes& uid, const base::Bytes& discussion, int64_t time) {
              return read_cursors::read_cursor_mark(s, *bus, db, *recent, uid, discussion, time);
            });
}

// A playback position carries the time of its write.
void progress_set_task(const SetupHandles& h, const std::vector<std::string_view>& names) {
  page::add(h.server, std::string(names.front()), videos::progress_set_shape(),
            [db = h.rendered](const std::string& hash, double progress, std::optional<double> duration) {
              return videos::video_progress_set(db, hash, progress, duration,
                                                notify::unix_millis(base::env().wall_now()));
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
       method<background_stay_connected_shape, background_stay_connected, Holds::Nothing, Inline>},
      {When::BeforeTypes, {"background.status"}, method<no_arguments, background_status, Holds::Nothing, Inline>},
      {When::BeforeTypes, {"locale.set"}, method<locale_set_shape, locale_set, Holds::Nothing, Inline>},
      {When::AfterReadSchema, {"admin.request"}, method<identities::admin_request_shape, identities::admin_request, Holds::Services>},
      {When::AfterReadSchema, {"identity.list"}, method<no_arguments, identities::identity_list, Holds::Services>},
      {When::AfterReadSchema, {"identity.get"}, method<frame::uid_shape, identities::identity_get, Holds::Services>},
      {When::AfterReadSchema, {"host.get"}, method<no_arguments, identities::host_get, Holds::Services>},
      {When::AfterReadSchema, {"profile.get"}, method<frame::uid_shape, identities::profile_get, Holds::Rendered>},
      {When::AfterReadSchema, {"profile.list"}, method<no_arguments, identities::profile_list, Holds::Rendered>},
      {When::AfterReadSchema, {"discussion.list"}, method<discussions::discussion_list_shape, discussions::discussion_list, Holds::Rendered>},
      {When::AfterReadSchema, {"discussion.get"}, method<frame::uid_shape, discussions::discussion_get, Holds::Rendered>},
      {When::AfterReadSchema, {"discussion.getByParent"}, method<frame::uid_shape, discussions::discussion_get_by_parent, Holds::Rendered>},
      {When::AfterReadSchema, {"comment.tree"}, method<discussions::comment_tree_shape, discussions::comment_tree, Holds::Rendered>},
      {When::AfterReadSchema, {"search"}, method<search::search_shape, search::handle_search, Holds::Rendered>},
      {When::AfterReadSchema, {"channel.list"}, method<frame::paging_shape, videos::channel_list, Holds::Rendered>},
      {When::AfterReadSchema, {"channel.update"}, channel_update_task},
      {When::AfterReadSchema, {"card.ensure"}, card_ensure},
      {When::AfterReadSchema, {"card.list"}, method<cards::list_shape, cards::card_list, Holds::Rendered>},
      {When::AfterReadSchema, {"card.open"}, card_open},
      {When::AfterReadSchema, {"forum.key"}, forum_methods},
      {When::AfterReadSchema, {"forum.announce"}, forum_methods},
      {When::AfterReadSchema, {"forum.follow", "forum.unfollow", "forum.list"}, forum_methods},
      {When::AfterReadSchema, {"forum.posts", "forum.post", "forum.comments", "forum.comment"}, forum_methods},
      {When::AfterReadSchema, {"forum.react", "forum.statements", "forum.notes"}, forum_methods},
      {When::AfterReadSchema, {"forum.withdraw"}, forum_methods},
      {When::AfterReadSchema, {"workspace.list"}, method<workspaces::list_shape, workspaces::workspace_list, Holds::Rendered>},
      {When::AfterReadSchema, {"workspace.get"}, method<frame::uid_shape, workspaces::workspace_get, Holds::Rendered>},
      {When::AfterReadSchema, {"workspacePublic.ensure"}, publish_task},
      {When::AfterReadSchema, {"videoPost.list"}, method<videos::post_list_shape, videos::video_post_list, Holds::Rendered>},
      {When::AfterReadSchema, {"album.list"}, typed_list<kAlbum>},
      {When::AfterReadSchema, {"playlist.list"}, typed_list<kPlaylist>},
      {When::AfterReadSchema, {"presentation.list"}, typed_list<kPresentation>},
      {When::AfterReadSchema, {"invite.list"}, method<no_arguments, cards::invite_list, Holds::Rendered>},
      {When::AfterReadSchema, {"invite.accept"}, invite_accept},
      {When::AfterReadSchema, {"appState.hosts"}, app_state_hosts},
      {When::AfterReadSchema, {"subscription.list"}, method<frame::uid_shape, videos::subscription_list, Holds::Rendered>},
      {When::AfterReadSchema, {"subscription.check"}, method<frame::bytes_pair_shape, videos::subscription_check, Holds::Rendered>},
      {When::AfterReadSchema, {"readCursor.list"}, method<frame::uid_shape, read_cursors::read_cursor_list, Holds::Rendered>},
      {When::AfterReadSchema, {"readCursor.get"}, method<frame::bytes_pair_shape, read_cursors::read_cursor_get, Holds::Rendered>},
      {When::AfterReadSchema, {"readCursor.mark"}, mark_task},
      {When::AfterReadSchema, {"video.progress.get"}, method<videos::progress_get_shape, videos::video_progress_get, Holds::Rendered>},
      {When::AfterReadSchema, {"video.progress.set"}, progress_set_task},
      {When::AfterReadSchema, {"video.progress.list"}, method<videos::progress_list_shape, videos::video_progress_list, Holds::Rendered>},
      {When::AfterReadSchema, {"schema.temporal"}, method<lists::temporal_shape, lists::schema_temporal, Holds::Rendered>},
      {When::AfterReadSchema, {"discussion.members"}, method<frame::uid_shape, discussions::discussion_members, Holds::Rendered>},
      {When::AfterReadSchema,
       {"backup.status", "backup.setup", "backup.confirm", "backup.words", "backup.export", "backup.restore"},
       backup_methods},
      {When::AfterReadSchema, {"file.ingest"}, method<files::ingest_shape, files::file_ingest_answer, Holds::Blobs, Inline>},
      {When::AfterReadSchema, {"file"}, method<files::file_shape, files::file_answer, Holds::Blobs, Inline>},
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
  if (ensure_read_schema(rendered) && services && services->store)
    render::rerender_read_cursors(*services->store, rendered);

  register_places(handles, When::AfterReadSchema);
}

}  // namespace backend
