// The flat `readCursor` table of `rendered.db`: one row per read-cursor
// document with its owner, discussion and read time as columns, indexed by
// owner and discussion. Read cursors were once rendered like every other
// type (one JSON `content` column); such a table is dropped and the flat one
// starts empty, to be refilled as read cursors are rendered again.
//
// Thread safety: waits for the database lock on the calling thread (see
// rendered_sql::with_lock).
#pragma once

#include "sorv-core-services/services.hpp"

namespace render {

// Converts a generic-shape table, then creates the flat table and its index
// when missing; every failure is one line on standard error.
void ensure_read_cursor_table(const services::RenderedDb& db);

}  // namespace render
