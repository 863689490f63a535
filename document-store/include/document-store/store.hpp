// The document store: the one object through which the application reaches
// its documents, with its registries, its hooks and its error type.
//
// A Store is a record of shared handles, cheap to copy: a copy shares the
// persistence, both registries, the hooks, the share-resolver slot and the
// per-root queues with the store it was made from. Hooks are installed
// before the store is shared and never replaced afterwards.
//
// Locks. Each registry has its own read-write lock ("types lock", "schemas
// lock"), the share-resolver slot another ("share_resolver"); each is held
// only for one lookup, copy or insertion, never across a persistence call,
// a hook call or another lock. The per-root queues (InjectQueues) are the
// only locks held across a whole operation: every write of one document
// tree (a local edit, a save, a delete or restore of its trash group, and
// the inbound path, a purge) runs holding its root's turn, granted first come first
// served, so two writers never extend the same stored version. The turn is
// not re-entrant: code holding it calls only the *_locked forms, and never
// waits for a second root's turn (a trash cascade moves descendants, which
// are other roots, without taking theirs), so turns cannot deadlock.
//
// Every operation runs on the caller's thread and blocks it while the
// persistence and the hooks answer; any thread may
// call any member. Registered types are kept and walked in ascending name
// order, so every walk over them gives the same answer on every device.
//
// Errors are StoreError values whose text() is what users and peers see.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "document-store/doc_cbor.hpp"
#include "document-store/domain.hpp"
#include "document-store/filter.hpp"
#include "base/fifo_mutex.hpp"
#include "document-store/inbound.hpp"
#include "document-store/records.hpp"
#include "document-store/visibility.hpp"
#include "document-store/schema_decl.hpp"
#include "document-store/type_def.hpp"
#include "document-store/store_error.hpp"

namespace schema_validator {
class SchemaValidator;
}
namespace validator {
class PermissionHook;
struct RuleContext;
}
namespace operators {
struct Update;
}
namespace validator {
struct TypeCapabilities;
}

namespace store {

// ---- Types registry ---------------------------------------------------------

// Optional application hook over membership documents.
class ShareGroupsHook {
 public:
  virtual ~ShareGroupsHook() = default;
  // The members of a document of the given type, or nothing to let the
  // built-in reading decide.
  virtual std::optional<std::vector<ShareMember>> members(const Document& doc, std::string_view type_name) = 0;
  // The group keys of a document; an empty answer lets the built-in steps
  // decide.
  virtual std::vector<std::string> group_keys(const Document& doc, const Id32& hash,
                                              std::optional<std::string_view> type_name,
                                              const std::vector<std::string>& roles) = 0;
};

// ---- Hooks and records of the store ------------------------------------------

class Persistence;
struct StoredDocument;
struct TrashEntry;
using DocumentRow = std::pair<base::Id32, StoredDocument>;

// Loads a document by the bytes of a `parent` field; nothing when there is
// none (a failure reads as none too).
using ParentFetcher = std::function<std::optional<Document>(ByteView parent_id)>;

// Signs a document or edit hash for a user. The claim is the intent bytes.
// The answer is one signature, or the failure text the store shows after
// "signer error: ". Called from any thread; may block (the core signs).
class Signer {
 public:
  virtual ~Signer() = default;
  virtual base::Expected<Signature, std::string> sign(ByteView uid, const Id32& hash, ByteView claim) = 0;
};

// The verdict on one signature. UnknownSigner: no decision could be made
// (the signer's identity is not known here).
enum class VerifyOutcome { Valid, Invalid, UnknownSigner };

// Checks one signature of a received record: the record's hash, the
// signature, the claim it is checked against and the record's bytes. Never
// fails; every fault is Invalid.
class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual VerifyOutcome verify(const Id32& hash, const Signature& signature, ByteView claim, ByteView data) = 0;
};

// Applies one batch of render rows in order; the failure text is shown
// after "render handler: ".
using RenderHandler = std::function<base::Status(std::span<const RenderRow> rows)>;

// Asked last by the visibility test about one document (the store's
// share-resolver slot): its first `share` value or nullptr, the viewer, the
// document hash and the document.
using ShareResolverHook = std::function<bool(const CborValue* share, ByteView viewer, const Id32& hash,
                                             const Document& doc)>;

struct Id32Hasher {
  size_t operator()(const Id32& id) const noexcept;
};

// One fair lock per document root. Inbound envelopes, local writes and
// trash cascades of one root take their turn here, first come first served.
using InjectQueues = base::KeyedFifoMutex<Id32, Id32Hasher>;

// Proof that the holder has one root's turn. Only Store::lock_root makes
// one, so the steps that must run inside a turn take it by reference and
// cannot be reached without the lock. Move-only; releases on destruction.
class [[nodiscard]] RootTurn {
 public:
  RootTurn(RootTurn&&) noexcept = default;
  RootTurn& operator=(RootTurn&&) noexcept = default;

  // Whether the turn is still held.
  explicit operator bool() const { return static_cast<bool>(guard_); }
  // Gives the turn up early; idempotent.
  void unlock() { guard_.unlock(); }

 private:
  friend class Store;
  explicit RootTurn(InjectQueues::Guard guard) : guard_(std::move(guard)) {}
  InjectQueues::Guard guard_;
};

// The answer to one local edit: the hash of the logged edit, and whether
// the edit left the document as a tombstone.
struct EditOutcome {
  Id32 hash{};
  bool tombstone = false;
  bool operator==(const EditOutcome&) const = default;
};

// ---- Store ------------------------------------------------------------------

class Store {
 public:
  // Empty registries, no persistence and no hooks: a registry-only store.
  Store();
  // The store over its storage: empty registries, an empty schema
  // validator, the default parent fetcher over `persistence`, no signer,
  // verifier or render handler, write rules enforced.
  explicit Store(std::shared_ptr<Persistence> persistence);

  // ---- Hooks, installed before the store is shared ----
  Store& with_render_handler(RenderHandler handler);
  Store& with_signer(std::shared_ptr<Signer> signer);
  Store& with_verifier(std::shared_ptr<Verifier> verifier);
  Store& with_permission_hook(std::shared_ptr<validator::PermissionHook> hook);
  // Write-rule checks run only while this is on (on at creation).
  Store& with_write_rules_enforced(bool on);

  const std::shared_ptr<Persistence>& persistence() const { return persistence_; }
  const ParentFetcher& fetch_parent() const { return fetch_parent_; }
  const std::shared_ptr<Signer>& signer() const { return signer_; }
  const std::shared_ptr<Verifier>& verifier() const { return verifier_; }
  const RenderHandler& render_handler() const { return render_handler_; }
  const std::shared_ptr<validator::PermissionHook>& permission_hook() const { return permission_hook_; }
  const std::shared_ptr<schema_validator::SchemaValidator>& schema_validator() const { return schema_validator_; }
  bool enforce_write_rules() const { return enforce_write_rules_; }

  // The context every write-rule check of the store starts from: no parent
  // at hand, the store's parent fetcher and permission hook.
  validator::RuleContext rule_context() const;

  // ---- Per-root turns ----
  // Waits for the root's turn. A thread inside a transaction of the
  // persistence that finds the turn taken keeps what its transaction did so
  // far and waits outside it (Persistence::wait_outside_transaction): the
  // holder of the turn may be waiting for the storage.
  RootTurn lock_root(const Id32& root) const;
  // Callers queued behind the holder of the root's turn.
  size_t root_waiters(const Id32& root) const { return inject_queues_->waiters(root); }

  // ---- Types and schemas registries ----

  // Enters a type in the types registry. AlreadyRegistered when the name is
  // taken; the first registration then stays untouched.
  StoreResult<void> register_type(std::string name, TypeDef def);
  // Registers a declaration: its TypeDef (AlreadyRegistered when taken),
  // the shared declaration, then its compiled schema. A compile failure is
  // the schema error with one issue (path: the type, code "schema_compile",
  // message: the compiler's text); the type stays registered.
  StoreResult<void> register_schema(schema::SchemaDecl decl, TimestampColumns columns);
  // A copy of the registered TypeDef, or nothing.
  std::optional<TypeDef> type_def(std::string_view name) const;
  // A shared handle on the registered declaration, or nothing.
  std::shared_ptr<const schema::SchemaDecl> schema(std::string_view name) const;
  // Every registered schema's name, ascending.
  std::vector<std::string> schema_names() const;
  // A copy of the type's temporal fields; empty when not registered.
  std::vector<TemporalField> temporal_fields(std::string_view name) const;
  // Calls `f` for every registered type in ascending name order, under the
  // registry's read lock; `f` returns true to stop. `f` must not call back
  // into the registry.
  void for_each_type(const std::function<bool(const std::string&, const TypeDef&)>& f) const;

  // The membership hook (members of membership documents and their keys).
  void set_share_groups_hook(std::shared_ptr<ShareGroupsHook> hook) {
    share_groups_ = std::move(hook);
    principal_changes_->fetch_add(1, std::memory_order_seq_cst);
  }
  const std::shared_ptr<ShareGroupsHook>& share_groups_hook() const { return share_groups_; }
  // The share-resolver slot, behind its own lock.
  void set_share_resolver(std::shared_ptr<ShareResolverHook> hook);
  std::shared_ptr<ShareResolverHook> share_resolver() const;

  // ---- Local writes ----

  // Stores, logs, signs and renders a new document of `type_name` for the
  // local user `luid`; the document hash. The document needs a byte-string
  // `uid` (its author); a `parent` must be a 32-byte hash.
  StoreResult<Id32> create(std::string_view type_name, Document doc, ByteView luid);

  // Applies an update program to the document the filter pins by its
  // "hash" (a document key or any logged edit of a live document); a
  // $delete moves it and its descendants to the trash, a $restore brings a
  // trash group back. Takes the root's turn for the whole write.
  StoreResult<EditOutcome> apply_local_edit(ByteView uid, const Filter& filter, const operators::Update& update,
                                            std::optional<uint64_t> time);
  // The restore branch: puts back the whole trash group `target` belongs to.
  StoreResult<EditOutcome> apply_local_restore(const Id32& target, ByteView uid, std::optional<uint64_t> time);

  // Saves a whole new version as one edit of $set/$unset on what changed;
  // nothing (and nothing written) when the content is unchanged. The read,
  // the comparison and the edit run in one turn of the root.
  StoreResult<std::optional<EditOutcome>> save(ByteView uid, const Id32& hash, const Document& next);
  // Deletes the document; the roots of every document moved to the trash.
  StoreResult<std::vector<Id32>> delete_document(ByteView uid, const Id32& hash);
  // Brings the trashed document `root` back together with the rest of its
  // deletion group; the group's roots as the trash listed them before the
  // restore edit ran. "document not found" when `root` is not in the trash.
  StoreResult<std::vector<Id32>> restore(ByteView uid, const Id32& root);

  // ---- Render steps ----

  // Hands the batch to the render handler; nothing to do for an empty batch
  // or without a handler. A batch the handler refused is kept for
  // render_backlog, so what is logged and stored is not left unrendered
  // for want of being written again; a later batch that renders one of its
  // documents supersedes it (the kept one is dropped, not replayed over
  // the newer state).
  StoreResult<void> run_render_handler(std::vector<RenderRow> rows) const;
  // Hands every kept batch to the render handler again, oldest first, each
  // on its own; those refused again stay, and the first refusal is the
  // answer.
  StoreResult<void> render_backlog() const;
  // Whether refused batches wait to be rendered again.
  bool render_pending() const;
  // Moves the live document `hash` and every live document below it (by
  // `parent`, children first, each document once even when links form a
  // cycle) to the trash under `group`, appending their render rows and
  // their hashes. Runs inside the root's turn.
  StoreResult<void> trash_subtree(const RootTurn& turn, const Id32& hash, const Id32& group, uint64_t time, ByteView deleted_by,
                                  std::vector<RenderRow>& rows, std::vector<Id32>& trashed) const;
  // Puts every document of the trash group `tombstone` back; the document
  // the tombstone deleted gets `restore_edit` as its head. The restored
  // hashes; their upsert rows are appended. Runs inside the root's turn.
  StoreResult<std::vector<Id32>> restore_trash_group(const RootTurn& turn, const Id32& tombstone, const Id32& restore_edit,
                                                     std::vector<RenderRow>& rows) const;

  // ---- Reads ----

  StoreResult<std::optional<Document>> get(const Id32& hash) const;
  StoreResult<std::vector<DocumentRow>> query(const Filter& filter) const;
  // The live documents below `root` by `parent`, depth first, each once.
  StoreResult<std::vector<DocumentRow>> collect_subtree(const Id32& root) const;
  // The log entries received after `since` of `root` and of every document
  // below it that `viewer` may see, by received_at (stable: ties keep tree
  // order, then log order); empty when the root is unknown, stored under
  // another `luid`, or hidden from the viewer. A hidden document's visible
  // descendants are included; deleted documents are reached below a
  // visible one (or below a deleted one reached so) and included when the
  // viewer may see them.
  StoreResult<std::vector<LogEntry>> query_visible(const Id32& root, ByteView viewer, uint64_t since,
                                                   std::optional<size_t> limit, std::optional<ByteView> luid,
                                                   std::optional<std::string_view> type_name) const;
  // The same read with the viewer's context built beforehand (by
  // visibility_context for this viewer), so that a caller answering many
  // reads for one viewer builds it once.
  StoreResult<std::vector<LogEntry>> query_visible(const Id32& root, ByteView viewer,
                                                   const share::VisibilityContext& ctx, uint64_t since,
                                                   std::optional<size_t> limit, std::optional<ByteView> luid,
                                                   std::optional<std::string_view> type_name) const;
  // A page of what query_visible selects with the same arguments (no
  // limit): the entries received after `since`, in the same order, whole
  // receivedAt groups only, at least `at_least` of them unless the
  // selection ends first, when `complete` says so. The tree is walked from
  // `since` inside the persistence (tree_log_after) and only the documents
  // of the entries read, with their ancestors, are tested for the viewer,
  // so a page costs about its own rows whatever the tree's size.
  struct VisiblePage {
    std::vector<LogEntry> entries;
    bool complete = false;
  };
  StoreResult<VisiblePage> query_visible_page(const Id32& root, ByteView viewer, const share::VisibilityContext& ctx,
                                              uint64_t since, size_t at_least, std::optional<ByteView> luid,
                                              std::optional<std::string_view> type_name) const;
  // The log entries received after `since` of the first stored document of
  // `type_name` whose `uid` field is `uid`, stored under `luid` and visible
  // to `viewer`, in the persistence layer's order; empty when none passes.
  StoreResult<std::vector<LogEntry>> find_visible(std::string_view type_name, ByteView uid, ByteView viewer,
                                                  ByteView luid, uint64_t since) const;
  // The same with the viewer's context built beforehand (as for
  // query_visible), so that a session's kept principals serve it.
  StoreResult<std::vector<LogEntry>> find_visible(std::string_view type_name, ByteView uid, ByteView viewer,
                                                  const share::VisibilityContext& ctx, ByteView luid,
                                                  uint64_t since) const;
  // "user_" + the viewer's hex, then the keys of every membership document
  // (live or trashed) that lists the viewer.
  StoreResult<std::vector<std::string>> viewer_principals(ByteView viewer) const;
  // The viewer's principals and the share services; "invalid field shape:
  // viewer must be a 32-byte identity" for a viewer of any other length.
  StoreResult<share::VisibilityContext> visibility_context(ByteView viewer) const;
  // The same context around principals already known for the viewer (by
  // viewer_principals while principal_changes() stayed where it is now).
  share::VisibilityContext visibility_context_with(std::vector<std::string> principals) const;
  // Moves after every change that can change anyone's principals: a
  // membership document written, taken in, deleted, restored or purged, any
  // document at all while a membership hook is installed, a type
  // registered. Principals read while it stayed at one value are still
  // every viewer's; it moves only once the change is in the storage, so a
  // reader that took the value before reading never keeps a stale set.
  uint64_t principal_changes() const { return principal_changes_->load(std::memory_order_seq_cst); }

  // ---- Inbound ----

  // Takes one envelope from a peer or a backup for the local user `luid`,
  // holding its root's turn throughout: Duplicate when its hash is logged,
  // Rejected (banned root, bad or missing signatures, a signature set
  // without one by the record's own writer, data that is not canonical
  // CBOR, schema or write-rule refusal), UnknownSigner for the first
  // signature whose signer is not known, else stores a genesis itself or
  // applies an edit or restore (apply_inbound_envelope) and answers
  // Accepted. Errors are failures of storage, decoding, encoding and
  // rendering. The envelope's writes run as one transaction of the
  // persistence (a part of the caller's, when it runs one): an error undoes
  // them, except a refused render, which keeps them and the batch
  // (run_render_handler). A Duplicate first renders what waits, so the
  // envelope sent again after a render failure gets its rows.
  StoreResult<InjectOutcome> inject(Envelope envelope, Bytes luid) const;
  // The same for an envelope already checked: its hash, document and root
  // are taken as they are, not worked out again.
  StoreResult<InjectOutcome> inject(const CheckedEnvelope& envelope, Bytes luid) const;
  // Applies an edit or restore (a record with a 32-byte `prev`) that inject
  // has checked: logs it, then extends the stored head (fast path) or
  // rebuilds the document from the root's whole log in edit order (genesis,
  // then time, then hash), so every arrival order settles to one state.
  // Answers Accepted or Rejected. Runs inside the root's turn.
  StoreResult<InjectOutcome> apply_inbound_envelope(const RootTurn& turn, const Id32& hash, const Document& record,
                                                    const Envelope& envelope, ByteView luid,
                                                    uint64_t received_at) const;

  // Brings a backup's document section into the store: reads every record
  // from `source` first (any reader or item failure ends the import with
  // its text and nothing injected), then injects the entries in passes,
  // retrying what a pass refused while a pass gets further. Each restored
  // document keeps the record's luid. Reports progress at the start, at
  // most every 250 ms while counting, and at the end; prints one line to
  // standard error when records stay refused.
  base::Expected<ImportResult, std::string> import_backup_records(BackupRecordSource& source,
                                                                  const BackupProgressFn& progress) const;

  // ---- Discovery ----

  // The log entries received after `since` of every root `viewer` may
  // pull: documents shared with the viewer by name or its own `self`
  // documents, and with `types` also public documents of those types (live
  // or in the trash), each confirmed by the viewer's visibility test, as
  // envelopes by receipt time. A failing part contributes nothing; never
  // fails. A viewer that is not a 32-byte identity is offered nothing.
  std::vector<Envelope> discover(ByteView viewer, std::optional<ByteView> luid,
                                 const std::vector<std::string>& types, uint64_t since) const;
  // The same selection for an answer that must be whole: the first failure
  // of either part instead of what the other part found.
  StoreResult<std::vector<Envelope>> discover_whole(ByteView viewer, std::optional<ByteView> luid,
                                                    const std::vector<std::string>& types, uint64_t since) const;
  // The same with the viewer's context built beforehand.
  StoreResult<std::vector<Envelope>> discover_whole(ByteView viewer, const share::VisibilityContext& ctx,
                                                    std::optional<ByteView> luid,
                                                    const std::vector<std::string>& types, uint64_t since) const;

  // ---- History and purge ----

  // Every state of `root` rebuilt from its log alone in the store's replay
  // order (the genesis first, then time, then hash: a writer's clock never
  // puts an edit before its genesis), newest first, the page cut by
  // `offset` and `limit`; nothing for a log without its genesis. An entry
  // that cannot be applied keeps the state before it and carries its
  // reason; only a failed read or an unreadable genesis fails the whole.
  // Writes and locks nothing.
  StoreResult<std::optional<VersionHistory>> replay_versions(const Id32& root, uint64_t limit,
                                                             uint64_t offset) const;
  // The flat rendering of the stored document `hash` (the row its type
  // table would get), with the time of its newest log entry as the update
  // time; nothing when no document is stored under the hash.
  StoreResult<std::optional<Document>> render_for(const Id32& hash) const;
  // Checks every signature of the log entry `hash` with the verifier, in
  // order: true for each one it finds valid. Nothing when the store has no
  // verifier; an empty list for an entry without signatures; "document not
  // found" when the log has no such entry.
  StoreResult<std::optional<std::vector<bool>>> verify_signatures(const Id32& hash) const;
  // Removes the document and every document below it (live or trashed),
  // their trash entries and logs for good and bans their roots, holding the
  // root's turn; the purged hashes, descendants before their parent.
  // "document not found" when nothing was purged (the hash is banned all
  // the same).
  StoreResult<std::vector<Id32>> purge(const Id32& hash);
  // The walk of purge; runs inside the root's turn.
  StoreResult<void> purge_subtree(const RootTurn& turn, const Id32& hash, std::vector<RenderRow>& rows, std::vector<Id32>& purged) const;

 private:
  // The two parts of a discovery: the roots shared with the viewer, and
  // (with types) the public and shared roots of those types.
  struct DiscoveryParts {
    StoreResult<std::vector<LogEntry>> shared;
    std::optional<StoreResult<std::vector<LogEntry>>> typed;
  };
  StoreResult<std::vector<LogEntry>> find_visible_with(std::string_view type_name, ByteView uid, ByteView viewer,
                                                       const share::VisibilityContext* given, ByteView luid,
                                                       uint64_t since) const;
  // `given`: the viewer's context built beforehand; none builds it once.
  DiscoveryParts discovery_parts(ByteView viewer, std::optional<ByteView> luid, const std::vector<std::string>& types,
                                 uint64_t since, const share::VisibilityContext* given = nullptr) const;

  struct Types {
    mutable std::shared_mutex mu;  // "types lock"
    std::map<std::string, TypeDef, std::less<>> by_name;
  };
  struct Schemas {
    mutable std::shared_mutex mu;  // "schemas lock"
    std::map<std::string, std::shared_ptr<const schema::SchemaDecl>, std::less<>> by_name;
  };
  // The batches the render handler refused, in the order they were made.
  // Its lock is held across the handler only in render_backlog; the
  // handler never calls back into the store.
  struct RenderBacklog {
    std::mutex mu;
    std::deque<std::vector<RenderRow>> batches;
    std::atomic<bool> waiting{false};
  };
  struct ShareResolverSlot {
    mutable std::shared_mutex mu;  // "share_resolver"
    std::shared_ptr<ShareResolverHook> hook;
  };

  // The genesis steps of inject, after its checks: validation, the
  // document and its log entry, the render. Runs inside the root's turn.
  StoreResult<InjectOutcome> inject_genesis(const Id32& hash, const CheckedEnvelope& checked, ByteView luid,
                                            uint64_t now) const;
  StoreResult<EditOutcome> edit_locked(const RootTurn& turn, const Id32& key, StoredDocument stored, ByteView uid, const Filter& filter,
                                       const operators::Update& update, std::optional<uint64_t> time);
  StoreResult<EditOutcome> restore_locked(const RootTurn& turn, const Id32& target, ByteView uid, std::optional<uint64_t> time);
  // Hashes an edit record of `root`, signs it when there is a signer and
  // appends it to the log after `prev`; its hash.
  StoreResult<Id32> log_edit_record(const Document& rec, const Id32& root, const Id32& prev,
                                    const std::optional<std::string>& doc_type, uint64_t t, ByteView uid);
  // Signs `hash` for `uid` when there is a signer: the signature list, or
  // none without a signer.
  StoreResult<std::optional<std::vector<Signature>>> sign(ByteView uid, const Id32& hash, ByteView intent) const;
  // Held across the storage writes of one document (its states before and
  // after, when they differ): on leaving the scope, failed or not, moves
  // principal_changes() when either state can grant principals.
  class PrincipalChange {
   public:
    PrincipalChange(const Store& store, std::initializer_list<const Document*> states);
    ~PrincipalChange();
    PrincipalChange(const PrincipalChange&) = delete;
    PrincipalChange& operator=(const PrincipalChange&) = delete;

   private:
    const Store& store_;
    bool relevant_ = false;
  };

  std::shared_ptr<Persistence> persistence_;
  std::shared_ptr<validator::PermissionHook> permission_hook_;
  ParentFetcher fetch_parent_;
  std::shared_ptr<Signer> signer_;
  std::shared_ptr<Verifier> verifier_;
  std::shared_ptr<Types> types_;
  std::shared_ptr<Schemas> schemas_;
  std::shared_ptr<ShareResolverSlot> share_resolver_;
  std::shared_ptr<ShareGroupsHook> share_groups_;  // the membership resolver
  RenderHandler render_handler_;
  std::shared_ptr<schema_validator::SchemaValidator> schema_validator_;
  std::shared_ptr<InjectQueues> inject_queues_;
  std::shared_ptr<RenderBacklog> render_backlog_;
  std::shared_ptr<std::atomic<uint64_t>> principal_changes_;
  bool enforce_write_rules_ = true;
};

// ---- Share principals ----------------------------------------------------------

// The keys a member holds in a membership document: "{type}_{hash hex}"
// without a role or without declared roles; else ":{role}" keys for the
// member's role and every role listed after it (an unlisted role counts as
// the last one).
std::vector<std::string> member_principals(std::optional<std::string_view> role, std::string_view type_name,
                                           const Id32& hash, const std::vector<std::string>& roles);
// Appends the keys that one membership document grants the member key.
void resolve_share_principals(const Store& store, std::string_view member_key, const Document& doc,
                              const Id32& hash, std::string_view type_name, const ShareDecl& decl,
                              std::vector<std::string>& principals);
// The direct share test of discovery: `public`, the member key in `users`,
// or `self` true with the viewer as the document's author.
bool share_allows(const Document& doc, ByteView viewer, std::string_view member_key);

// ---- Type capabilities ---------------------------------------------------------

// The capabilities value of one type: "type", "meta", "fields", "actions",
// then "share" only when the type has a share presentation.
CborValue capabilities_to_value(const validator::TypeCapabilities& caps);
// The map from every registered type's name to its capabilities value.
CborValue all_capabilities(const Store& store);

// ---- Temporal item comparison ------------------------------------------------

// The items of a value: (key value, item map) for each array element that is
// a map holding `key_field`; nothing for a missing or non-array value.
std::vector<std::pair<CborValue, CborValue>> keyed_items(const CborValue* value, std::string_view key_field);

// The value with every map at every depth in canonical key order.
CborValue canonical_copy(const CborValue& value);

// The archive rows (in previous-item order) then the insert rows (in
// new-item order) that turn the previous items of one temporal field into
// the new ones. An item unchanged under the same key, in canonical form,
// gives no row. Fails with a backend PersistenceError "temporal key
// encode: ", "temporal item encode: " or "temporal time encode: " + the
// encoding failure.
base::Expected<std::vector<RenderRow>, PersistenceError> temporal_item_changes(
    const TemporalField& field, const Id32& doc_hash, const CborValue* previous, const CborValue* next,
    int64_t time, std::optional<ByteView> author);

}  // namespace store
