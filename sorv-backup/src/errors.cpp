// The format's one error type and the byte sources and sinks in memory.
#include <algorithm>
#include <cstring>

#include "sorv-backup/lib.hpp"

namespace backup {

// Implements the in-memory source and sink, and the factories and text of BackupError. Each
// factory fills only the field its kind uses, and text() picks that field by kind, so an error
// built by hand must pair them the same way. The source copies from a moving position: 10 bytes
// read 4 at a time give 4, 4, 2 and then 0.
IoResult<size_t> MemorySource::read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), bytes_.size() - at_);
  if (n) std::memcpy(out.data(), bytes_.data() + at_, n);
  at_ += n;
  return n;
}

IoResult<void> MemorySink::write_all(ByteView data) {
  // Growing may move the buffer, so views into bytes() taken earlier do not survive a write, and
  // `data` must not point into this same buffer.
  bytes_->insert(bytes_->end(), data.begin(), data.end());
  return {};
}

BackupError BackupError::Io(IoError e) {
  BackupError b;
  b.kind = BackupErrorKind::Io;
  b.io = std::move(e);
  return b;
}
BackupError BackupError::NotABackup() { return BackupError{BackupErrorKind::NotABackup, {}, {}, 0}; }
BackupError BackupError::UnsupportedVersion(uint8_t version) {
  return BackupError{BackupErrorKind::UnsupportedVersion, {}, {}, version};
}
BackupError BackupError::KeySlots(std::string key_slot_text) {
  return BackupError{BackupErrorKind::KeySlots, {}, std::move(key_slot_text), 0};
}
BackupError BackupError::Authentication() { return BackupError{BackupErrorKind::Authentication, {}, {}, 0}; }
BackupError BackupError::Truncated() { return BackupError{BackupErrorKind::Truncated, {}, {}, 0}; }
BackupError BackupError::Malformed(std::string detail) {
  return BackupError{BackupErrorKind::Malformed, {}, std::move(detail), 0};
}
BackupError BackupError::Message(std::string text) {
  return BackupError{BackupErrorKind::Message, {}, std::move(text), 0};
}

std::string BackupError::text() const {
  switch (kind) {
    case BackupErrorKind::Io: return "io: " + io.text;
    case BackupErrorKind::NotABackup: return "not a sorv backup file";
    case BackupErrorKind::UnsupportedVersion: return "unsupported backup version " + std::to_string(version);
    case BackupErrorKind::KeySlots: return "key slots: " + detail;
    case BackupErrorKind::Authentication: return "authentication failed (wrong key or corrupted backup)";
    case BackupErrorKind::Truncated: return "backup is truncated";
    case BackupErrorKind::Malformed: return "malformed backup: " + detail;
    case BackupErrorKind::Message: return detail;
  }
  // Reached only when kind holds a value outside the enum.
  return detail;
}

}  // namespace backup
