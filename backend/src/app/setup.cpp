/*
 * Puts the backend's page methods on the RPC server from one table, whose rows pair a moment, the
 * method names and the function that adds them. `setup` drives the start: it fills the services
 * cell, registers the `BeforeTypes` rows, declares the document types, updates the read schema and
 * then registers the `AfterReadSchema` rows. The `AppBase` and `AfterTransfer` rows take the same
 * path through `register_places`, but `setup` does not ask for them. What a row's methods work on
 * is taken from the `SetupHandles` by the small functions and `holds` types ahead of the table.
 */
#include "app/setup.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/schemas.hpp"
#include "sorv-app-base/backup_endpoints.hpp"
#include "sorv-app-base/core_signals.hpp"
#include "sorv-app-base/debug_endpoints.hpp"
#include "sorv-app-base/ds_endpoints.hpp"
#include "sorv-app-base/notifications.hpp"
#include "sorv-app-base/status_handlers.hpp"
#include "sorv-app-base/sync_signals.hpp"
#include "sync/pull_finished.hpp"
#include "transfer/attachments.hpp"
#include "transfer/methods.hpp"
#include "cards/ensure.hpp"
#include "cards/methods.hpp"
#include "base/env.hpp"
#include "document-store/store.hpp"
#include "app/desktop_methods.hpp"
#include "blobstore/backup_file_store.hpp"
#include "discussions/discussions.hpp"
#include "files/methods.hpp"
#include "frame/page_arguments.hpp"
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
// Given as the last argument by the rows of `background.stayConnected`, `background.status`,
// `locale.set`, `file.ingest` and `file`. The other `method` rows leave it out and get the
// default.
constexpr page::Run Inline = page::Run::Inline;

// The relays of signals to the page, which answer over time: the core's,
// and the bus's.
void core_signals(const SetupHandles& h, const std::vector<std::string_view>& names) {
  // Takes the method name from the row, so the table stays the one place that spells it; the row
  // must have at least one name. `services` is read through without a check, so it must be set
  // when the `AppBase` rows are registered, although `setup` itself accepts null services.
  app_base::register_core_signals(h.server, std::string(names.front()), h.services->app);
}
void bus_signals(const SetupHandles& h, const std::vector<std::string_view>& names) {
  // As above, the name comes from the row. The bus is read through directly and must not be null.
  h.bus->attach_rpc(h.server, std::string(names.front()));
}

// What the rows hold beyond the common kinds (registrations.hpp): the
// features' records of their handles, each made once when its row is
// registered.
std::shared_ptr<const store::Store> document_store(const SetupHandles& h) { return h.services->store; }
// Serves the `AfterTransfer` rows, so the handles passed for that moment have to carry `transfer`.
// The ones `setup` builds do not, since it is given only the slot.
transfer::MethodDeps transfer_deps(const SetupHandles& h) { return transfer::MethodDeps{h.services, h.transfer}; }
// Several forum rows name this function, and each of them gets a record of its own. The records
// share the same services, read database and bus, because only handles are copied.
forums::MethodDeps forum_deps(const SetupHandles& h) { return forums::MethodDeps{h.services, h.rendered, h.bus}; }
cards::EnsureHandles card_ensure_handles(const SetupHandles& h) { return cards::EnsureHandles{h.services, h.bus}; }
cards::OpenHandles card_open_handles(const SetupHandles& h) {
  // Filled by position. `OpenHandles` and `AcceptHandles` below take the same four handles in
  // different orders, so the braces of one cannot be copied to the other.
  return cards::OpenHandles{h.rendered, h.services, h.shared, h.bus};
}
invites::AcceptHandles accept_handles(const SetupHandles& h) {
  return invites::AcceptHandles{h.services, h.rendered, h.bus, h.shared};
}
// The process's notifier, made on first use.
std::shared_ptr<notifications::Notifier> process_notifier(const SetupHandles& h) {
  // Returned as a shared pointer, so the row keeps the notifier alive for as long as its methods
  // are registered.
  return notify::service(h.bus, h.services, h.rendered)->notifier;
}
// The grants, the lenders, the backup to a lender and the restore from one
// (which, like backup.restore, queues the missing attachments after its
// files).
lending::MethodDeps lending_deps(const SetupHandles& h) {
  // Members are set by name here, so a change of their order in `MethodDeps` does not disturb this
  // function, unlike the brace lists above.
  lending::MethodDeps deps;
  deps.services = h.services;
  deps.bus = h.bus;
  deps.blobs = h.blobs;
  deps.lent = h.lent;
  deps.transfer = h.transfer;
  // The scan is handed the slot rather than `h.transfer`, although these rows run once the service
  // exists. That keeps it the same completion as `Backups::keep` makes, where only the slot is
  // available.
  deps.after_restore = pulls::after_restore_scan(h.rendered, h.transfer_slot, &transfer::auto_enqueue_missing);
  return deps;
}

}  // namespace

// The kinds of state held by rows of this table alone.
namespace holds {

// The signal bus, for a module that takes the bus itself.
struct BusItself {
  // `keep` holds the shared pointer and `give` hands out a reference to what it points to. The
  // reference is good only while the kept pointer lives, and the bus must not be null.
  static std::shared_ptr<app_base::SignalBus> keep(const SetupHandles& h) { return h.bus; }
  static auto give(const std::shared_ptr<app_base::SignalBus>& bus) { return std::tie(*bus); }
};

// The backups' files over the blob store, under the application's name; after
// a restore's files the missing attachments are queued.
struct Backups {
  // What the backup methods need between calls. `files` has the interface's pointer type, not that
  // of the blob store class, because `give` binds a reference to exactly this type; another
  // pointer type would have to be converted, and the reference would then point at a temporary.
  struct Kept {
    std::shared_ptr<const backup::BackupFileStore> files;
    backup_endpoints::Completion after_restore;
  };
  static Kept keep(const SetupHandles& h) {
    // The slot is kept, not the transfer service, because this runs before that service is
    // available. A restore that comes later can then find it through the slot.
    return Kept{std::make_shared<blobstore::BlobBackupFileStore>(h.blobs),
                pulls::after_restore_scan(h.rendered, h.transfer_slot, &transfer::auto_enqueue_missing)};
  }
  // The name is returned by value and the other two as references into `kept`, so `kept` must
  // outlive the tuple. The return type is spelled out because `std::tie` takes only lvalues and
  // could not carry the text.
  static std::tuple<std::string, const std::shared_ptr<const backup::BackupFileStore>&,
                    const backup_endpoints::Completion&>
  give(const Kept& kept) {
    return {"Quorin", kept.files, kept.after_restore};
  }
};

// Read positions move through the store and signal peers; the marks this
// process made are the methods' own.
struct ReadMarks {
  // `recent` is the one member made here rather than copied from the handles. The other three are
  // shared with the rest of the backend.
  struct Kept {
    services::SharedServices services;
    std::shared_ptr<app_base::SignalBus> bus;
    services::RenderedDb rendered;
    std::shared_ptr<read_cursors::RecentMarks> recent;
  };
  static Kept keep(const SetupHandles& h) {
    // A new set of marks for each registration. One row uses this type, so the calls of
    // `readCursor.mark` all see the same set, and it lives in memory only, starting afresh with
    // the process.
    return Kept{h.services, h.bus, h.rendered, std::make_shared<read_cursors::RecentMarks>()};
  }
  // `kept` is const, but that does not reach through a shared pointer: the method receives the bus
  // and the recent marks as objects it may change, while the services and the read database come
  // as const references.
  static auto give(const Kept& kept) { return std::tie(kept.services, *kept.bus, kept.rendered, *kept.recent); }
};

}  // namespace holds

namespace {

// The forum types, declared after the application's own.
std::vector<schema::SchemaDecl> forum_schemas() {
  // These four follow the sixteen of `builtin_schemas`, so `setup` offers the store twenty
  // declarations in all. A new forum type belongs at the end to leave the order of the others as
  // it is.
  std::vector<schema::SchemaDecl> out;
  out.push_back(forums::forum_post_schema());
  out.push_back(forums::forum_comment_schema());
  out.push_back(forums::forum_follow_schema());
  out.push_back(statements::forum_statement_schema());
  return out;
}

// The typed list of one document type, under "<type>.list".
constexpr char kAlbum[] = "album";
constexpr char kPlaylist[] = "playlist";
constexpr char kPresentation[] = "presentation";
// A string literal cannot be a template argument, so the type names above are named arrays. Each
// one gives a separate function with the plain signature that `method` expects, which saves
// writing a handler per type.
template <const char* Type>
frame::Answer typed_list_of(const services::RenderedDb& db, const base::Bytes& uid,
                            const std::optional<base::Bytes>& parent) {
  // Built once per instantiation, at its first call: `kAlbum` gives "album.list". The text must
  // agree with the name in the table's row, which is written out separately there.
  static const std::string method = std::string(Type) + ".list";
  return lists::typed_list(db, method, Type, uid, parent);
}

// A playback position carries the time of its write.
frame::Answer progress_set_now(const services::RenderedDb& db, const std::string& hash, double progress,
                               std::optional<double> duration) {
  // The clock is read at each call through `base::env()`, so the page sends only the hash, the
  // position and the optional duration, and cannot choose the time itself.
  return videos::video_progress_set(db, hash, progress, duration, notify::unix_millis(base::env().wall_now()));
}

// The texts of the writers refused while the store or the bus is missing.
constexpr char kPublishNoStore[] = "workspacePublic.ensure get: no document store";
// Named arrays for the same reason as the type names above: `holds::StoreAndBus` takes the text as
// a template argument.
constexpr char kChannelUpdateNoStore[] = "channel.update: no document store";

}  // namespace

// The full table for all moments. Within one moment, rows are registered from top to bottom, so
// moving a row changes the registration order. A new method needs a row here, with the moment by
// which everything its handles need is ready.
const std::vector<Registration>& page_methods() {
  // Built at the first call, which the language makes safe between threads, and constant from then
  // on. References to the table or its rows therefore stay good for the life of the process.
  // Building it registers nothing; a row's `add` does that later.
  static const std::vector<Registration> table = {
      {When::AppBase, {"core.signals"}, core_signals},
      {When::AppBase, {"signals"}, bus_signals},
      {When::AppBase, {"core.status"}, group<app_base::register_core_status, holds::Bus>},
      {When::AppBase,
       {"document.add", "document.edit", "document.save", "document.delete", "document.get", "document.purge",
        "trash.list", "trash.restore"},
       group<ds_endpoints::register_methods, holds::Services, holds::Bus>},
      {When::AppBase, {"sync.stopped"}, group<app_base::sync::register_methods, holds::BusItself>},
      {When::AppBase,
       {"schema.list", "schema.get", "schema.capabilities", "schema.writeRules", "schema.allCapabilities"},
       group<debug_endpoints::register_schema_methods, holds::Made<document_store>>},
      {When::AppBase,
       {"debug.ds.export_plain", "debug.ds.get", "debug.ds.list", "debug.document.inspect", "debug.document.edits",
        "debug.document.verify"},
       group<debug_endpoints::register_methods, holds::Services>},
      {When::BeforeTypes, {"notify.viewing", "notify.clicked", "notify.test"},
       group<notifications::register_methods, holds::Made<process_notifier>>},
      {When::BeforeTypes,
       {"background.stayConnected"},
       method<background_stay_connected_shape, background_stay_connected, holds::Nothing, Inline>},
      {When::BeforeTypes, {"background.status"}, method<frame::no_arguments_shape, background_status, holds::Nothing, Inline>},
      {When::BeforeTypes, {"locale.set"}, method<locale_set_shape, locale_set, holds::Nothing, Inline>},
      {When::AfterReadSchema, {"admin.request"}, method<identities::admin_request_shape, identities::admin_request, holds::Services>},
      {When::AfterReadSchema, {"identity.list"}, method<frame::no_arguments_shape, identities::identity_list, holds::Services>},
      {When::AfterReadSchema, {"identity.get"}, method<frame::uid_shape, identities::identity_get, holds::Services>},
      {When::AfterReadSchema, {"host.get"}, method<frame::no_arguments_shape, identities::host_get, holds::Services>},
      {When::AfterReadSchema, {"profile.get"}, method<frame::uid_shape, identities::profile_get, holds::Rendered>},
      {When::AfterReadSchema, {"profile.list"}, method<frame::no_arguments_shape, identities::profile_list, holds::Rendered>},
      {When::AfterReadSchema, {"discussion.list"}, method<discussions::discussion_list_shape, discussions::discussion_list, holds::Rendered>},
      {When::AfterReadSchema, {"discussion.get"}, method<frame::uid_shape, discussions::discussion_get, holds::Rendered>},
      {When::AfterReadSchema, {"discussion.getByParent"}, method<frame::uid_shape, discussions::discussion_get_by_parent, holds::Rendered>},
      {When::AfterReadSchema, {"comment.tree"}, method<discussions::comment_tree_shape, discussions::comment_tree, holds::Rendered>},
      {When::AfterReadSchema, {"search"}, method<search::search_shape, search::handle_search, holds::Rendered>},
      {When::AfterReadSchema, {"channel.list"}, method<frame::paging_shape, videos::channel_list, holds::Rendered>},
      {When::AfterReadSchema, {"channel.update"}, method<videos::channel_update_shape, videos::channel_update, holds::StoreAndBus<kChannelUpdateNoStore>>},
      {When::AfterReadSchema, {"card.ensure"}, method<cards::ensure_shape, cards::ensure_card, holds::Made<card_ensure_handles>>},
      {When::AfterReadSchema, {"card.list"}, method<cards::list_shape, cards::card_list, holds::Rendered>},
      {When::AfterReadSchema, {"card.open"}, method<cards::open_shape, cards::card_open, holds::Made<card_open_handles>>},
      {When::AfterReadSchema, {"forum.key"}, group<forums::register_methods, holds::Made<forum_deps>>},
      {When::AfterReadSchema, {"forum.announce"}, group<forums::register_methods, holds::Made<forum_deps>>},
      {When::AfterReadSchema, {"forum.follow", "forum.unfollow", "forum.list"}, group<forums::register_methods, holds::Made<forum_deps>>},
      {When::AfterReadSchema, {"forum.posts", "forum.post", "forum.comments", "forum.comment"}, group<forums::register_methods, holds::Made<forum_deps>>},
      {When::AfterReadSchema, {"forum.react", "forum.statements", "forum.notes"}, group<forums::register_methods, holds::Made<forum_deps>>},
      {When::AfterReadSchema, {"forum.withdraw"}, group<forums::register_methods, holds::Made<forum_deps>>},
      {When::AfterReadSchema, {"workspace.list"}, method<workspaces::list_shape, workspaces::workspace_list, holds::Rendered>},
      {When::AfterReadSchema, {"workspace.get"}, method<frame::uid_shape, workspaces::workspace_get, holds::Rendered>},
      {When::AfterReadSchema, {"workspacePublic.ensure"}, method<workspaces::publish_shape, workspaces::workspace_public_ensure, holds::StoreAndBus<kPublishNoStore>>},
      {When::AfterReadSchema, {"videoPost.list"}, method<videos::post_list_shape, videos::video_post_list, holds::Rendered>},
      {When::AfterReadSchema, {"album.list"}, method<lists::typed_list_shape, typed_list_of<kAlbum>, holds::Rendered>},
      {When::AfterReadSchema, {"playlist.list"}, method<lists::typed_list_shape, typed_list_of<kPlaylist>, holds::Rendered>},
      {When::AfterReadSchema, {"presentation.list"}, method<lists::typed_list_shape, typed_list_of<kPresentation>, holds::Rendered>},
      {When::AfterReadSchema, {"invite.list"}, method<frame::no_arguments_shape, cards::invite_list, holds::Rendered>},
      {When::AfterReadSchema, {"invite.accept"}, method<invites::accept_shape, invites::accept_invite, holds::Made<accept_handles>>},
      {When::AfterReadSchema, {"appState.hosts"}, method<shared_state::hosts_shape, shared_state::hosts_task, holds::Shared>},
      {When::AfterReadSchema, {"subscription.list"}, method<frame::uid_shape, videos::subscription_list, holds::Rendered>},
      {When::AfterReadSchema, {"subscription.check"}, method<frame::bytes_pair_shape, videos::subscription_check, holds::Rendered>},
      {When::AfterReadSchema, {"readCursor.list"}, method<frame::uid_shape, read_cursors::read_cursor_list, holds::Rendered>},
      {When::AfterReadSchema, {"readCursor.get"}, method<frame::bytes_pair_shape, read_cursors::read_cursor_get, holds::Rendered>},
      {When::AfterReadSchema, {"readCursor.mark"}, method<read_cursors::mark_shape, read_cursors::read_cursor_mark, holds::ReadMarks>},
      {When::AfterReadSchema, {"video.progress.get"}, method<videos::progress_get_shape, videos::video_progress_get, holds::Rendered>},
      {When::AfterReadSchema, {"video.progress.set"}, method<videos::progress_set_shape, progress_set_now, holds::Rendered>},
      {When::AfterReadSchema, {"video.progress.list"}, method<videos::progress_list_shape, videos::video_progress_list, holds::Rendered>},
      {When::AfterReadSchema, {"schema.temporal"}, method<lists::temporal_shape, lists::schema_temporal, holds::Rendered>},
      {When::AfterReadSchema, {"discussion.members"}, method<frame::uid_shape, discussions::discussion_members, holds::Rendered>},
      {When::AfterReadSchema,
       {"backup.status", "backup.setup", "backup.confirm", "backup.words", "backup.export", "backup.restore"},
       group<backup_endpoints::register_methods, holds::Services, holds::Bus, holds::Backups>},
      {When::AfterReadSchema, {"file.ingest"}, method<files::ingest_shape, files::file_ingest_answer, holds::Blobs, Inline>},
      {When::AfterReadSchema, {"file"}, method<files::file_shape, files::file_answer, holds::Blobs, Inline>},
      {When::AfterTransfer, {"transfer.add"}, group<transfer::register_methods, holds::Made<transfer_deps>>},
      {When::AfterTransfer, {"files.heldBy"}, group<transfer::register_methods, holds::Made<transfer_deps>>},
      {When::AfterTransfer, {"peer.self", "peers.online", "transfer.list", "transfer.retry", "transfer.cancel"},
       group<transfer::register_methods, holds::Made<transfer_deps>>},
      {When::AfterTransfer,
       {"lending.list", "lending.set", "lending.remove", "storage.lenders", "backup.exportTo", "backup.list",
        "backup.restoreFrom"},
       group<lending::register_methods, holds::Made<lending_deps>>},
  };
  return table;
}

// The rows that `setup` registers, without those of the app base and of the transfer service. The
// two moments tested must stay the same as the two that `setup` passes to `register_places`, or
// this list no longer tells what `setup` did.
const std::vector<Registration>& registrations() {
  static const std::vector<Registration> setup_places = [] {
    std::vector<Registration> out;
    // Copies rows in table order. As the `BeforeTypes` rows stand before the `AfterReadSchema`
    // ones in the table, the result is also the order in which `setup` registers them.
    for (const auto& place : page_methods())
      if (place.when == When::BeforeTypes || place.when == When::AfterReadSchema) out.push_back(place);
    return out;
  }();
  return setup_places;
}

// Registers one moment's rows in table order, giving each adder its own row's names. Nothing here
// remembers that a moment has run, so a second call with the same one runs its adders again. A row
// without an adder is passed over.
void register_places(const SetupHandles& handles, When when) {
  for (const auto& place : page_methods())
    if (place.when == when && place.add) place.add(handles, place.methods);
}

// The order of the steps matters: types must be declared before the read positions are rendered
// again from their documents, and the read schema must be in place before the methods that query
// it are registered. Null services or a missing store skip the steps that need them, not the
// registrations.
void setup(sdk::RpcServer& server, const services::SharedServices& services,
           const std::shared_ptr<app_base::SignalBus>& bus, const services::RenderedDb& rendered,
           const std::shared_ptr<BlobStore>& blob_store, const std::shared_ptr<SharedState>& shared_state,
           std::shared_ptr<TransferSlot> transfer_slot) {
  // Filled by position, so the list must follow the member order of `SetupHandles`. The null
  // stands for a handle that does not exist yet at this point. The slot is moved because it is not
  // used again here; rows reach it through `handles`.
  const SetupHandles handles{server, services, bus, rendered, blob_store, shared_state, nullptr,
                             std::move(transfer_slot)};

  // Done before any row is registered, so a method that looks in the cell finds the services from
  // its first call. `shared_state` must not be null when services are given.
  if (services) shared_state->services.set(services);

  // These rows depend on neither the document types nor the read schema. The process's notifier is
  // made here, as the record of the `notify.*` row.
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

  // Reached whatever happened above: without services, without a store, or when
  // `ensure_read_schema` had nothing to convert. The set of registered methods is thus the same at
  // every start.
  register_places(handles, When::AfterReadSchema);
}

}  // namespace backend
