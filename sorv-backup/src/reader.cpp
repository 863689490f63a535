// Opening a backup and reading its records in section order.
#include <algorithm>

#include "details.hpp"
#include "sorv-backup/lib.hpp"
#include "sorv-keyslots/slots.hpp"

namespace backup {

// read_header leaves the source at the first sealed chunk, and the same source then moves into the
// stream. The secret opens a key slot, and the master key from that slot opens the chunks.
BackupResult<Reader> Reader::open(std::unique_ptr<ByteSource> source, const base::SecretBytes<32>& secret) {
  auto header = read_header(*source);
  if (!header.ok()) return std::move(header).error();
  auto master_key = keyslots::unlock_external(header->key_slots, secret);
  if (!master_key.ok()) return BackupError::KeySlots(master_key.error().text());
  return open_stream(std::move(source), header->bytes, *master_key);
}

// Reading the first record opens the first chunk, so a wrong master key or a changed header shows
// up here and not at the first next().
BackupResult<Reader> Reader::open_stream(std::unique_ptr<ByteSource> source, ByteView header,
                                         const MasterKey& master_key) {
  StreamReader stream(std::move(source), master_key, header);
  auto first = read_record(stream);
  if (!first.ok()) return std::move(first).error();
  if (first->tag != static_cast<uint8_t>(RecordTag::Meta)) return details::first_record_not_meta();
  auto meta = decode_meta(first->body);
  if (!meta.ok()) return std::move(meta).error();
  return Reader(std::move(stream), std::move(meta).value());
}

// The first failure is kept and returned again on later calls. The End record comes out once as a
// record; calls after it give an empty optional.
BackupResult<std::optional<BackupRecord>> Reader::next() {
  if (failed_) return *failed_;
  if (done_) return std::optional<BackupRecord>();
  auto r = read_next();
  if (!r.ok()) failed_ = r.error();
  return r;
}

base::Expected<std::optional<BackupRecord>, std::string> Reader::next_record() {
  auto r = next();
  if (!r.ok()) return r.error().text();
  return std::move(r).value();
}

// Passes over file content the caller did not read. It has to go through the stream, because the
// next record frame starts right after the content.
BackupStatus Reader::skip_pending() {
  if (pending_ == 0) return {};
  Bytes scratch(std::min<uint64_t>(pending_, kChunkSize), 0);
  while (pending_ > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(pending_, scratch.size()));
    if (auto st = stream_.read_exact(std::span<uint8_t>(scratch.data(), n)); !st.ok()) return st;
    pending_ -= n;
  }
  base::secure_wipe(scratch.data(), scratch.size());
  return {};
}

BackupResult<std::optional<BackupRecord>> Reader::read_next() {
  if (auto st = skip_pending(); !st.ok()) return std::move(st).error();
  auto raw = read_record(stream_);
  if (!raw.ok()) return std::move(raw).error();
  const uint8_t tag = raw->tag;
  // Tags may repeat or rise but not fall, so a Ds record after a File record is refused. Meta is
  // refused because open_stream has already taken it.
  if (tag < last_tag_ || tag == static_cast<uint8_t>(RecordTag::Meta)) return details::record_after(tag, last_tag_);
  last_tag_ = tag;

  switch (tag) {
    case static_cast<uint8_t>(RecordTag::Identity): {
      ++counts_.identities;
      auto record = decode_identity(raw->body);
      if (!record.ok()) return std::move(record).error();
      return std::optional<BackupRecord>(std::move(record).value());
    }
    case static_cast<uint8_t>(RecordTag::Ds): {
      ++counts_.ds;
      auto record = decode_ds(raw->body);
      if (!record.ok()) return std::move(record).error();
      return std::optional<BackupRecord>(std::move(record).value());
    }
    case static_cast<uint8_t>(RecordTag::File): {
      auto record = decode_file(raw->body);
      if (!record.ok()) return std::move(record).error();
      ++counts_.files;
      counts_.file_bytes += record->size;
      // The content follows the record body without a frame of its own; read_content and
      // skip_pending count this down to zero.
      pending_ = record->size;
      return std::optional<BackupRecord>(std::move(record).value());
    }
    case static_cast<uint8_t>(RecordTag::End): break;
    default: return details::unknown_tag(tag);
  }

  auto end = decode_summary(raw->body);
  if (!end.ok()) return std::move(end).error();
  const Totals& announced = meta_.totals;
  // The End record must match what was counted here and what Meta announced. Totals has no
  // identities, so that number is checked against the count alone.
  if (*end != counts_ || end->ds != announced.ds || end->files != announced.files ||
      end->file_bytes != announced.file_bytes) {
    return details::end_mismatch(*end, counts_, announced);
  }
  auto at_end = stream_.at_end();
  if (!at_end.ok()) return std::move(at_end).error();
  if (!*at_end) return details::data_after_end();
  done_ = true;
  return std::optional<BackupRecord>(EndRecord{*end});
}

// Stops at the end of the current file: with nothing pending, n is 0 and the call returns 0.
IoResult<size_t> Reader::read_content(std::span<uint8_t> out) {
  if (failed_) return IoError{IoError::Kind::InvalidData, failed_->text()};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), pending_));
  if (auto st = stream_.read_exact(out.first(n)); !st.ok()) {
    // Kept in failed_ so that next() reports the same failure and does not go on from the middle
    // of a file.
    failed_ = st.error();
    if (st.error().is(BackupErrorKind::Io)) return st.error().io;
    return IoError{IoError::Kind::InvalidData, st.error().text()};
  }
  pending_ -= n;
  return n;
}

}  // namespace backup
