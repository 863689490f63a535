// A backup file store in memory, for the tests of what writes and restores
// backups: files with their contents, and the faults a blob store meets (a
// file that will not open, one that fails to read midway, a source shorter
// or longer than its listed size). Header only; links nothing beyond the
// SDK.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "sorv-backup/app_backup.hpp"
#include "sorv-sdk/backup.hpp"

namespace sorv_test {

class MemoryFileStore final : public backup::BackupFileStore {
 public:
  struct File {
    backup::BackupFileEntry entry;
    base::Bytes content;
    // Faults: opening fails with this text; reading fails after this many
    // bytes; from the n-th open on (counted from 1) opening fails.
    std::optional<std::string> open_error;
    std::optional<uint64_t> fail_read_after;
    std::optional<int> fail_open_from;
    int opens = 0;
  };

  // Adds a file whose listed size and hash are its content's.
  backup::BackupFileEntry add(std::string name, base::Bytes content, std::string type = "text/plain") {
    backup::BackupFileEntry e;
    auto digest = base::sha256(content);
    std::copy(digest.begin(), digest.end(), e.hash.begin());
    e.name = std::move(name);
    e.type = std::move(type);
    e.size = content.size();
    std::lock_guard lk(mu_);
    order_.push_back(e.hash);
    files_[e.hash] = File{e, std::move(content), {}, {}, {}, 0};
    return e;
  }
  // Changes a file in place (its faults, its listed size).
  template <typename F>
  void change(const base::Id32& hash, F&& f) {
    std::lock_guard lk(mu_);
    f(files_.at(hash));
  }
  std::optional<base::Bytes> content(const base::Id32& hash) const {
    std::lock_guard lk(mu_);
    auto it = files_.find(hash);
    if (it == files_.end()) return std::nullopt;
    return it->second.content;
  }

  std::vector<backup::BackupFileEntry> list_files() const override {
    std::lock_guard lk(mu_);
    std::vector<backup::BackupFileEntry> out;
    for (const auto& h : order_) out.push_back(files_.at(h).entry);
    return out;
  }
  base::Result<std::unique_ptr<backup::ByteSource>> open_file(const base::Id32& hash) const override {
    std::lock_guard lk(mu_);
    auto it = files_.find(hash);
    if (it == files_.end()) return base::err("open blob: No such file or directory");
    File& f = it->second;
    ++f.opens;
    if (f.open_error) return base::err(*f.open_error);
    if (f.fail_open_from && f.opens >= *f.fail_open_from) return base::err("open blob: Input/output error");
    return std::unique_ptr<backup::ByteSource>(std::make_unique<Source>(f.content, f.fail_read_after));
  }
  bool has_file(base::ByteView hash) const override {
    if (hash.size() != 32) return false;
    base::Id32 h;
    std::copy(hash.begin(), hash.end(), h.begin());
    std::lock_guard lk(mu_);
    return files_.count(h) > 0;
  }
  base::Status restore_file(const backup::BackupFileEntry& entry, backup::ByteSource& source) const override {
    base::Bytes content;
    uint8_t buf[8192];
    for (;;) {
      auto got = source.read(buf);
      if (!got) return base::err("restore file: " + got.error().text);
      if (*got == 0) break;
      content.insert(content.end(), buf, buf + *got);
    }
    auto digest = base::sha256(content);
    if (!std::equal(digest.begin(), digest.end(), entry.hash.begin()))
      return base::err("hash mismatch: got " + base::to_hex(digest));
    std::lock_guard lk(mu_);
    if (!files_.count(entry.hash)) order_.push_back(entry.hash);
    files_[entry.hash] = File{entry, std::move(content), {}, {}, {}, 0};
    return {};
  }

 private:
  class Source final : public backup::ByteSource {
   public:
    Source(base::Bytes content, std::optional<uint64_t> fail_after)
        : content_(std::move(content)), fail_after_(fail_after) {}
    backup::IoResult<size_t> read(std::span<uint8_t> out) override {
      if (fail_after_ && at_ >= *fail_after_) return backup::IoError{backup::IoError::Kind::Other, "Input/output error"};
      size_t n = std::min(out.size(), content_.size() - at_);
      if (fail_after_) n = std::min<size_t>(n, static_cast<size_t>(*fail_after_ - at_));
      std::copy_n(content_.begin() + static_cast<long>(at_), n, out.begin());
      at_ += n;
      return n;
    }

   private:
    base::Bytes content_;
    std::optional<uint64_t> fail_after_;
    size_t at_ = 0;
  };

  mutable std::mutex mu_;
  mutable std::vector<base::Id32> order_;
  mutable std::map<base::Id32, File> files_;
};

}  // namespace sorv_test
