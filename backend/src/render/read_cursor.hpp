// The flat `readCursor` table of `rendered.db`: one row per read-cursor
// document with its owner, discussion and read time as columns, indexed by
// owner and discussion. Read cursors were once rendered like every other
// type (one JSON `content` column); such a table is dropped, and the flat
// one is then refilled from the read-cursor documents the store holds, so
// that no read position is lost.
//
// Thread safety: waits for the database lock on the calling thread (see
// rendered_sql::with_lock).
#pragma once

#include "document-store/store.hpp"
#include "sorv-core-services/services.hpp"

namespace render {

// Converts a generic-shape table, then creates the flat table and its index
// when missing; every failure is one line on standard error. True when a
// generic-shape table was found and dropped.
bool ensure_read_cursor_table(const services::RenderedDb& db);

// Writes the flat row of every read-cursor document of `store`, by the
// render hook's rules but withdrawing no notification; a document that
// cannot be written is skipped with one line on standard error.
void rerender_read_cursors(const store::Store& store, const services::RenderedDb& db);

}  // namespace render
