// The texts of the format's refusals, each written once.
#pragma once

#include <cstdint>
#include <string>

#include "sorv-backup/lib.hpp"

namespace backup::details {

// Builds the refusals with fixed wording, so that the same fault reads the same wherever it is
// raised. Those made with Malformed get "malformed backup: " in front when text() is called, while
// those made with Message appear as they stand.
inline BackupError chunk_log2(uint8_t found) { return BackupError::Malformed("chunk_log2 " + std::to_string(found)); }
inline BackupError key_slot_header_too_large() { return BackupError::Malformed("key-slot header too large"); }
inline BackupError first_record_not_meta() { return BackupError::Malformed("first record is not Meta"); }
inline BackupError decode(const std::string& why) { return BackupError::Malformed("decode: " + why); }
inline BackupError record_too_large(uint32_t length) {
  return BackupError::Malformed("record of " + std::to_string(length) + " bytes");
}
// Tag 3 after tag 4 reads "Ds record after File".
inline BackupError record_after(uint8_t tag, uint8_t last) {
  return BackupError::Malformed(std::string(record_name(tag)) + " record after " + std::string(record_name(last)));
}
// Gives the number, because record_name would only say "unknown".
inline BackupError unknown_tag(uint8_t tag) {
  return BackupError::Malformed("unknown record tag " + std::to_string(tag));
}
// Shows all three counts: what End claims, what was read and what Meta announced.
inline BackupError end_mismatch(const Summary& end, const Summary& read, const Totals& announced) {
  return BackupError::Malformed("End totals " + display(end) + " do not match the records read " + display(read) +
                                " or Meta's " + display(announced));
}
inline BackupError data_after_end() { return BackupError::Malformed("data after End"); }

inline BackupError no_key_slot() { return BackupError::Message("a backup needs at least one key slot"); }
// Names the refused tag first, then the one before it.
inline BackupError section_order(uint8_t tag, uint8_t last) {
  return BackupError::Message("section order is Meta, Identity, Ds, File, End (got " + std::string(record_name(tag)) +
                              " after " + std::string(record_name(last)) + ")");
}
inline BackupError written_differs(const Summary& written, const Totals& announced) {
  return BackupError::Message("wrote " + display(written) + ", but Meta announced " + display(announced));
}

}  // namespace backup::details
