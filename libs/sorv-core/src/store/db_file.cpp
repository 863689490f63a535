/*
 * Reads a database file whole and decides whether a loader may take anything from it. Bytes that
 * were read go to judge(), which tests the encoded length, then the top-level map, then the
 * records one by one. The first test that fails ends the work with its reason.
 */
#include "db_file.h"

#include <cerrno>

#include "cbor_helpers.h"
#include "cbor_read.h"

namespace {

const char* judge(const sorv_db_shape* shape, const uint8_t* buf, size_t len) {
  if (len == 0) return "the file is empty";
  // Bytes left over after the item fail too: a 90-byte item in a 100-byte file is refused.
  if (sorv_cbor_encoded_length(buf, len) != len) return "not one well-formed CBOR item (cut short or damaged)";
  CborParser parser;
  CborValue root, v, it;
  if (cbor_parser_init(buf, len, 0, &parser, &root) != CborNoError || !cbor_value_is_map(&root))
    return shape->not_a_map;
  if (!shape->records) return shape->check(&root);
  if (!sorv_rd_find(&root, shape->records, &v) || !cbor_value_is_array(&v) || !sorv_rd_enter(&v, &it))
    return shape->no_records;
  while (!sorv_rd_at_end(&it)) {
    if (!cbor_value_is_map(&it)) return shape->record_not_a_map;
    if (const char* bad = shape->check(&it)) return bad;
    if (!sorv_rd_next(&it)) return shape->records_damaged;
  }
  return nullptr;
}

}  // namespace

int sorv_db_file_read(sorv_core_ctx* core, const sorv_db_shape* shape, sorv_db_file* out) {
  out->read_result = sorv_fs_read_all(core, shape->name, shape->max, &out->file);
  // Kept at once, since a later call may overwrite errno before the reason is worded.
  int err = errno;
  out->reason = nullptr;
  if (out->read_result == SORV_FS_READ_MISSING) return SORV_DB_FILE_NOTHING;
  if (out->read_result != SORV_FS_READ_OK) {
    sorv_fs_read_reason(out->read_result, &out->file, err, out->why, sizeof out->why);
    out->reason = out->why;
    return SORV_DB_FILE_UNREAD;
  }
  if (out->file.len == 0 && shape->empty_holds_nothing) return SORV_DB_FILE_NOTHING;
  out->reason = judge(shape, out->file.data, out->file.len);
  return out->reason ? SORV_DB_FILE_DAMAGED : SORV_DB_FILE_USABLE;
}
