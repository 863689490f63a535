// The check every database file of the core passes before anything is taken
// from it. Each file is read whole, under its own size limit, and must be one
// well-formed CBOR item (a file cut short still parses up to its cut) whose
// top level is a map; a database's records sit in an array under one key of
// that map, each a map its owner checks further. A file that fails is never
// read in part: what a loader took from it would be saved back as the only
// copy. The check prints nothing and stops nothing: each loader reports a
// file it cannot use in its own words (most through sorv_core_refuse_file).
#pragma once

#include <cbor.h>

#include <cstddef>

#include "platform/platform.h"

struct sorv_core_ctx;

struct sorv_db_shape {
  const char* name;  // in the core's folder
  size_t max;        // bytes; a larger file is not read
  // A zero-byte file holds nothing (earlier cores left one when they had
  // nothing to keep); otherwise it is damage ("the file is empty").
  bool empty_holds_nothing;
  const char* not_a_map;  // the reason when the top level is not a map
  // The key of the records' array and the reasons when it is missing or a
  // record is no map or the array ends in damage. Without a key, `check`
  // looks at the top-level map itself.
  const char* records;
  const char* no_records;
  const char* record_not_a_map;
  const char* records_damaged;
  // One record (or the top-level map): why it cannot be used, or null.
  const char* (*check)(const CborValue* v);
};

enum {
  SORV_DB_FILE_USABLE = 0,  // `file` holds the bytes, and they passed
  SORV_DB_FILE_NOTHING,     // no file, or an empty one that holds nothing
  SORV_DB_FILE_UNREAD,      // the read failed (`read_result`); `reason` says why
  SORV_DB_FILE_DAMAGED,     // read, but not of the shape; `reason` says why
};

struct sorv_db_file {
  sorv_fs_file file;  // free with sorv_fs_file_free, whatever the verdict
  int read_result = SORV_FS_READ_OK;  // sorv_fs_read_all's
  const char* reason = nullptr;
  char why[128] = {};
};

// Reads the file and judges its shape; one of SORV_DB_FILE_*.
int sorv_db_file_read(sorv_core_ctx* core, const sorv_db_shape* shape, sorv_db_file* out);
