// A restore of a backup file: opened and checked on the caller's task, its
// documents imported before the answer, its files restored on the blocking
// pool once the caller has sent the answer.
#include <fcntl.h>

#include <memory>
#include <string>
#include <utility>

#include "base/env.hpp"
#include "base/runtime.hpp"
#include "sorv-app-base/backup_endpoints.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace backup_endpoints {

namespace {

using cbor::CborValue;
using rpc::Code;

constexpr const char* kRestoreOp = "restore";
constexpr const char* kFilesSignal = "backup.restore.files";
constexpr size_t kReadBuffer = 8192;

// The backup file behind one read buffer, for the whole restore.
class BufferedSource final : public backup::ByteSource {
 public:
  explicit BufferedSource(base::UniqueFd fd) : fd_(std::move(fd)), buffer_(kReadBuffer) {}

  backup::IoResult<size_t> read(std::span<uint8_t> out) override {
    if (out.empty()) return size_t{0};
    if (at_ == filled_) {
      // A read as large as the buffer goes straight to the caller.
      if (out.size() >= buffer_.size()) return read_file(out);
      auto got = read_file(buffer_);
      if (!got.ok()) return got;
      at_ = 0;
      filled_ = *got;
      if (filled_ == 0) return size_t{0};
    }
    const size_t n = std::min(out.size(), filled_ - at_);
    std::copy_n(buffer_.begin() + static_cast<long>(at_), n, out.begin());
    at_ += n;
    return n;
  }

 private:
  backup::IoResult<size_t> read_file(std::span<uint8_t> into) {
    size_t got = 0;
    if (auto ec = base::env().read(fd_.get(), into, got)) return backup::IoError::from(ec);
    return got;
  }

  base::UniqueFd fd_;
  base::Bytes buffer_;
  size_t at_ = 0;
  size_t filled_ = 0;
};

CborValue files_end(const backup::FilePhaseEnd& end) {
  CborValue::Map m;
  if (!end.ok()) {
    m.emplace_back(CborValue::text("error"), CborValue::text(end.error()));
  } else {
    m.emplace_back(CborValue::text("restored"), CborValue::uinteger(end->restored));
    m.emplace_back(CborValue::text("alreadyPresent"), CborValue::uinteger(end->already_present));
    m.emplace_back(CborValue::text("failed"), CborValue::uinteger(end->failed));
  }
  return CborValue::map(std::move(m));
}

}  // namespace

base::Result<Restore> restore_backup(const std::string& path, const kek::Entropy& entropy, std::string_view app_name,
                                     std::shared_ptr<store::Store> store, std::shared_ptr<keyslots::AppSecrets> vault,
                                     std::shared_ptr<app_base::SignalBus> bus,
                                     std::shared_ptr<const backup::BackupFileStore> file_store,
                                     Completion completion, base::Runtime* runtime) {
  base::UniqueFd fd;
  if (auto ec = base::env().open(path, O_RDONLY | O_CLOEXEC, 0, fd))
    return rpc::error(Code::NotFound, "open " + path + ": " + ec.message());
  auto reader = backup::open_for_restore(std::make_unique<BufferedSource>(std::move(fd)), entropy, app_name);
  if (!reader.ok()) return rpc::error(Code::Malformed, std::move(reader).error());
  if (!store) return rpc::error(Code::Failed, "app has no store");

  auto report = [bus](const store::BackupProgress& p) {
    if (bus) app_base::emit_backup_progress(*bus, kRestoreOp, p);
  };
  auto imported = store->import_backup_records(*reader, report);
  if (!imported.ok()) return rpc::error(Code::Failed, std::move(imported).error());

  // Later backups of this installation then use the same words; a vault
  // bound to other words stays as it is, and nothing of it is reported.
  if (vault && !backup::backup_key_exists(*vault).ready) (void)backup::finish_setup(*vault, app_name, entropy);

  CborValue answer = backup::restore_answer(imported->report);

  auto phase = std::make_shared<backup::FilePhase>(backup::FilePhase{std::move(reader).value(),
                                                                     std::move(imported->file), std::move(file_store),
                                                                     report, nullptr, std::move(completion)});
  phase->finished = [bus](const backup::FilePhaseEnd& end) {
    if (bus) bus->emit_signal(kFilesSignal, {files_end(end)});
  };
  base::Runtime* pool = runtime ? runtime : &base::Runtime::global();
  auto start_files = [phase, pool] {
    // Detached: the page learns the end from the signal.
    if (pool->post_blocking([phase] { backup::restore_files_task(std::move(*phase)); })) return;
    // Refused, the program stopping: the phase still ends with its report.
    if (phase->finished) phase->finished(backup::FilePhaseEnd(std::string(kFilesNotStarted)));
    if (auto completion = std::exchange(phase->completion, nullptr)) completion();
  };
  return Restore{std::move(answer), std::move(start_files)};
}

}  // namespace backup_endpoints
