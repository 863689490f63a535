/*
 * Answers the page's backup methods: reading and setting up the backup key, exporting to a file
 * and restoring from one. The handlers of one registration share a single state object, through
 * which words offered by a set-up call reach the later call that confirms them. Reading the
 * status, setting up and confirming run against the app's vault, and an export is refused until
 * the key there is ready. An export writes a temporary file and moves it over the target only when
 * its bytes are on disk. A restore is handed to restore_backup, and its file phase is returned as
 * a follow-up to the answer.
 */
#include "sorv-app-base/backup_endpoints.hpp"

#include <fcntl.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/fifo_mutex.hpp"
#include "base/hex.hpp"
#include "sorv-app-base/page_method.hpp"

namespace backup_endpoints {

namespace {

using cbor::CborValue;
using rpc::Code;

// The "expected …" texts go out with Malformed, while kNotSetUp and kNothingPending go out with
// Conflict: there the arguments are fine and a set-up step has to come first.
constexpr const char* kNoVault = "app has no vault";
constexpr const char* kPairsShape = "expected [[[position, word], …]]";
constexpr const char* kPhraseShape = "expected [12-word phrase]";
constexpr const char* kPathShape = "expected [path]";
constexpr const char* kRestoreShape = "expected [path, phrase]";
constexpr const char* kNotAPhrase = "not a valid 12-word phrase";
constexpr const char* kNotSetUp = "backups are not set up yet (backup.setup)";
constexpr const char* kNothingPending = "no new words to confirm (backup.setup first)";
// The `op` of this export's "backup.progress" signals, which tells them apart from those of a
// restore.
constexpr const char* kExportOp = "export";
constexpr size_t kExportBuffer = 8192;

// What the methods of one registration share.
struct Shared {
  // May be null, and so may the vault and store inside it. The guard from needs_vault covers the
  // vault; whoever uses the store checks it on the spot.
  services::SharedServices services;
  std::shared_ptr<app_base::SignalBus> bus;
  std::string app_name;
  std::shared_ptr<const backup::BackupFileStore> file_store;
  Completion after_restore;
  // Changed by setup and confirm, so these two take Shared without const. It is held in memory
  // only, and a new registration starts with its own.
  backup::PendingWords pending;
};

// Keys appear in the answer in the order they are listed, since the map is built as a sequence of
// pairs.
CborValue map_of(std::vector<std::pair<const char*, CborValue>> entries) {
  CborValue::Map m;
  for (auto& [k, v] : entries) m.emplace_back(CborValue::text(k), std::move(v));
  return CborValue::map(std::move(m));
}
CborValue ready_answer() { return map_of({{"ready", CborValue::boolean(true)}}); }

// Pairs the way a method runs with a check for the vault. The handlers registered with it
// dereference `secrets` unchecked, so a method that does so needs this guard or a check of its
// own.
page::How needs_vault(std::shared_ptr<const Shared> s, page::Run run) {
  return page::How{run, [s = std::move(s)]() -> std::optional<base::Error> {
                     if (!s->services || !s->services->secrets) return rpc::error(Code::Failed, kNoVault);
                     return std::nullopt;
                   }};
}

// [[position, word], …]: every pair an array of at least two, an unsigned
// position and a text word; what follows them is ignored.
base::Result<std::vector<backup::WordPair>> read_pairs(const CborValue* v, size_t, const page::Wording&) {
  // A missing argument, a wrong type and a bad pair all get this one error, and one bad pair
  // refuses the whole list. [[3, "apple", true]] gives {3, "apple"}; an empty list passes and
  // yields no pairs, leaving the verdict to confirm.
  const auto refused = [] { return rpc::error(Code::Malformed, kPairsShape); };
  const CborValue::Array* list = v ? v->as_array() : nullptr;
  if (!list) return refused();
  std::vector<backup::WordPair> pairs;
  for (const auto& element : *list) {
    const CborValue::Array* pair = element.as_array();
    if (!pair || pair->size() < 2) return refused();
    const auto* position = (*pair)[0].as_integer();
    const std::string* word = (*pair)[1].as_text();
    // The sign has to be tested apart from the argument: CBOR carries -1 as a negative integer
    // with argument 0, which would otherwise pass for position 0.
    if (!position || position->negative || !word) return refused();
    pairs.push_back(backup::WordPair{position->arg, *word});
  }
  return pairs;
}

// Absent, not text and not a parsable phrase are all refused alike, so `backup.words` receives
// only entropy that parsed.
base::Result<kek::Entropy> read_phrase(const CborValue* v, size_t, const page::Wording&) {
  const std::string* text = v ? v->as_text() : nullptr;
  std::optional<kek::Entropy> entropy = text ? kek::parse_recovery_phrase(*text) : std::nullopt;
  if (!entropy) return rpc::error(Code::Malformed, kPhraseShape);
  return std::move(*entropy);
}

page::Answer status(const Shared& s) {
  // Checked here because this method is registered without the needs_vault guard.
  if (!s.services || !s.services->secrets) return rpc::error(Code::Failed, kNoVault);
  const auto facts = backup::backup_key_exists(*s.services->secrets);
  return map_of({{"recovery", CborValue::boolean(facts.recovery)}, {"ready", CborValue::boolean(facts.ready)}});
}

// Picks one of three answers. A ready key needs nothing more; a recovery without a ready key asks
// for the existing words, which `backup.words` takes; otherwise fresh random words are offered.
// The offer is not given the vault, so nothing is stored there before confirm.
page::Answer setup(Shared& s) {
  const auto facts = backup::backup_key_exists(*s.services->secrets);
  if (facts.ready) return ready_answer();
  if (facts.recovery) return map_of({{"needWords", CborValue::boolean(true)}});
  CborValue::Array words;
  for (auto& w : s.pending.offer(kek::Entropy::random())) words.push_back(CborValue::text(std::move(w)));
  return map_of({{"words", CborValue::array(std::move(words))}});
}

// Only Done falls out of the switch to the ready answer. A refusal carries the text that the
// pending words gave for it.
page::Answer confirm(Shared& s, const std::vector<backup::WordPair>& pairs) {
  auto outcome = s.pending.confirm(*s.services->secrets, s.app_name, pairs);
  switch (outcome.result) {
    case backup::PendingWords::Confirmed::NothingPending: return rpc::error(Code::Conflict, kNothingPending);
    case backup::PendingWords::Confirmed::Refused: return rpc::error(Code::Malformed, std::move(outcome.text));
    case backup::PendingWords::Confirmed::Done: break;
  }
  return ready_answer();
}

page::Answer words(const Shared& s, kek::Entropy entropy) {
  auto finished = backup::finish_setup(*s.services->secrets, s.app_name, entropy);
  // Wiped before the outcome is looked at, so the failing path clears this copy of the entropy as
  // well.
  backup::zeroize_entropy(entropy);
  if (!finished) return rpc::error(Code::Malformed, std::move(finished).error());
  return ready_answer();
}

// The export's temporary file behind its write buffer.
class BufferedFile final : public backup::ByteSink {
 public:
  explicit BufferedFile(base::UniqueFd fd) : fd_(std::move(fd)) { buffer_.reserve(kExportBuffer); }

  backup::IoResult<void> write_all(base::ByteView data) override {
    // With 8000 bytes held, 500 more would make 8500, over 8192: the 8000 are written first and
    // the 500 are then buffered. Flushing before a large block is written directly keeps the bytes
    // in order.
    if (buffer_.size() + data.size() > kExportBuffer) {
      if (auto st = flush_buffer(); !st) return st;
      if (data.size() >= kExportBuffer) return write_through(data);
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return {};
  }
  // Hands the bytes to the system only; sync, called after it, is what puts them on disk.
  backup::IoResult<void> flush() override { return flush_buffer(); }

  std::error_code sync() { return base::env().sync(fd_.get()); }
  void close() { fd_.reset(); }

 private:
  backup::IoResult<void> flush_buffer() {
    if (buffer_.empty()) return {};
    auto st = write_through(buffer_);
    // Emptied after a failed write too, so the same bytes are not written twice. A following flush
    // then finds nothing and succeeds, which is why the first error must be acted on.
    buffer_.clear();
    return st;
  }
  backup::IoResult<void> write_through(base::ByteView data) {
    if (auto ec = base::env().write_all(fd_.get(), data)) return backup::IoError::from(ec);
    return {};
  }

  base::UniqueFd fd_;
  base::Bytes buffer_;
};

// One export at a time per target: they would share the temporary file.
base::KeyedFifoMutex<std::string>& export_locks() {
  // Static, so exports from separate registrations meet at the same locks, while different target
  // paths do not wait for each other.
  static base::KeyedFifoMutex<std::string> locks;
  return locks;
}

page::Answer export_backup(const Shared& s, const std::string& path) {
  auto& vault = *s.services->secrets;
  if (!backup::backup_key_exists(vault).ready) return rpc::error(Code::Conflict, kNotSetUp);
  if (!s.services->store || !s.services->store->persistence()) return rpc::error(Code::Failed, "app has no store");
  // The progress signals and the per-target lock are handled inside this call, which blocks until
  // the file is in place or has failed.
  auto written = write_backup_file(path, vault, s.app_name, *s.services->store->persistence(), *s.file_store, s.bus,
                                   kExportOp);
  if (!written) return std::move(written).error();

  CborValue::Array left_out;
  for (const auto& hash : written->left_out) left_out.push_back(CborValue::text(base::to_hex(hash)));
  const auto& summary = written->summary;
  return map_of({{"ds", CborValue::uinteger(summary.ds)},
                 {"files", CborValue::uinteger(summary.files)},
                 {"fileBytes", CborValue::uinteger(summary.file_bytes)},
                 {"leftOut", CborValue::array(std::move(left_out))}});
}

// Needs no vault: without one the words are simply not adopted. The file
// phase starts once the answer is on its way.
page::Followed restore(const Shared& s, const std::string& path, const std::string& phrase) {
  // The entropy wipes itself when this call ends, answered or not.
  const std::optional<kek::Entropy> entropy = kek::parse_recovery_phrase(phrase);
  if (!entropy) return {rpc::error(Code::Malformed, kNotAPhrase), {}};
  const auto& services = s.services;
  // Without services both pointers are null. A missing store is then reported as "app has no
  // store", but only after the file was opened and the phrase accepted for it.
  auto restored = restore_backup(path, *entropy, s.app_name, services ? services->store : nullptr,
                                 services ? services->secrets : nullptr, s.bus, s.file_store, s.after_restore);
  if (!restored) return {std::move(restored).error(), {}};
  return {std::move(restored->answer), std::move(restored->start_files)};
}

}  // namespace

// Takes the target's lock, writes the temporary file, then flushes, syncs and renames, in that
// order. The guard is declared before the file, so it is released last, after any cleanup.
base::Result<backup::Written> write_backup_file(const std::filesystem::path& target, keyslots::AppSecrets& vault,
                                                std::string_view app_name, store::Persistence& store,
                                                const backup::BackupFileStore& file_store,
                                                std::shared_ptr<app_base::SignalBus> bus, std::string op) {
  // On the heap: g++ 12 at -O2 takes the guard's key for uninitialised.
  auto held = std::make_unique<base::KeyedFifoMutex<std::string>::Guard>(export_locks().lock(target.string()));
  const auto temp = backup::partial_path(target);
  base::UniqueFd fd;
  // O_TRUNC discards what an interrupted export may have left under the temporary name.
  if (auto ec = base::env().open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666, fd))
    return rpc::error(Code::Failed, "create " + temp.string() + ": " + ec.message());
  BufferedFile file(std::move(fd));

  // Shared exit for failures once the file exists: closes it, removes the temporary file and
  // answers Failed with the given text. The target is not touched.
  const auto failed = [&](std::string text) {
    file.close();
    (void)base::env().remove(temp);
    return rpc::error(Code::Failed, std::move(text));
  };

  auto report = [bus, op = std::move(op)](const store::BackupProgress& p) {
    if (bus) app_base::emit_backup_progress(*bus, op, p);
  };
  auto written = backup::write_backup(vault, app_name, store, file_store, file, report);
  if (!written) {
    (void)file.flush();
    return failed(std::move(written).error());
  }
  if (auto st = file.flush(); !st) return failed("flush: " + st.error().text);
  // Has to precede the rename: otherwise a crash could leave the target's name on a file whose
  // contents never reached the disk.
  if (auto ec = file.sync()) return failed("sync: " + ec.message());
  if (auto ec = base::rename_durably(temp, target)) return failed("rename: " + ec.message());
  file.close();
  return std::move(written).value();
}

void register_methods(sdk::RpcServer& server, services::SharedServices services,
                      std::shared_ptr<app_base::SignalBus> bus, std::string app_name,
                      std::shared_ptr<const backup::BackupFileStore> file_store, Completion after_restore) {
  // Each handler holds a share of this state, so it lives as long as the server keeps the methods.
  // The bus inside refers back to the server only weakly, which avoids an ownership cycle.
  auto s = std::make_shared<Shared>();
  s->services = std::move(services);
  s->bus = std::move(bus);
  s->app_name = std::move(app_name);
  s->file_store = std::move(file_store);
  s->after_restore = std::move(after_restore);

  page::add(server, "backup.status", [s] { return status(*s); });
  page::add(server, "backup.setup", [s] { return setup(*s); }, needs_vault(s, page::Run::Inline));
  page::add(server, "backup.confirm",
            page::shape(page::Wording::only(kPairsShape), page::Custom<std::vector<backup::WordPair>>{read_pairs}),
            [s](const std::vector<backup::WordPair>& pairs) { return confirm(*s, pairs); },
            needs_vault(s, page::Run::Inline));
  page::add(server, "backup.words", page::shape(page::Wording::only(kPhraseShape), page::Custom<kek::Entropy>{read_phrase}),
            [s](kek::Entropy entropy) { return words(*s, std::move(entropy)); }, needs_vault(s, page::Run::Inline));
  // Run as a task, unlike the inline methods, because it may wait for another export and writes a
  // whole file.
  page::add(server, "backup.export", page::shape(page::Wording::only(kPathShape), page::Text{}),
            [s](const std::string& path) { return export_backup(*s, path); }, needs_vault(s, page::Run::Task));
  // Registered without the vault guard, so a backup can be restored into an app that has no vault.
  page::add(server, "backup.restore", page::shape(page::Wording::only(kRestoreShape), page::Text{}, page::Text{}),
            [s](const std::string& path, const std::string& phrase) { return restore(*s, path, phrase); });
}

}  // namespace backup_endpoints
