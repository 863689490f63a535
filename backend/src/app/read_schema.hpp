// The backend's part of `rendered.db`, brought up to date at every start:
// the rendered table of each application type, the forum indexes, the flat
// read-cursor table, the full-text index with its back-fill, the ordering
// indexes of comments and video posts, and the playback table. Each feature
// names its own part; this assembles them in their order.
//
// Every statement is idempotent, so a new and an existing database go
// through the same steps, and a second start changes nothing. No step
// fails its caller: each failing statement is one line on standard error,
// and the next statement runs. Whatever a failed statement left stays.
//
// Thread safety: each step holds the database lock for all of its
// statements, waiting for it on the calling thread; call from a plain
// thread (the set-up's), where waiting on a lock is allowed.
#pragma once

#include "sorv-core-services/services.hpp"

namespace backend {

// The table of each type whose rendered table exists ahead of its first
// document, in creation order (`readCursor` has a table of its own shape);
// a failure names the table.
void ensure_rendered_tables(const services::RenderedDb& db);

// The six steps in their order: type tables, forum indexes, flat read
// cursors, full-text index, ordering indexes, playback table. The later
// steps rely on the type tables of the first. True when the read-cursor
// table was in the generic shape and was replaced by an empty flat one.
bool ensure_read_schema(const services::RenderedDb& db);

}  // namespace backend
