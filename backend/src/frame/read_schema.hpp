// The steps every feature's part of `rendered.db` is made of: the rendered
// tables of its types and the indexes over them. The features name their
// types and indexes; the application assembles them into the read schema it
// brings up to date at every start (see app/read_schema.hpp).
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

#include <span>
#include <string_view>

#include "sorv-core-services/services.hpp"

namespace frame {

// An index over a rendered table, and the start of its failure line.
struct RenderedIndex {
  const char* sql;
  const char* on_failure;
};

// The rendered table of each name of `types`, in their order; a failure
// names the table.
void ensure_rendered_tables(const services::RenderedDb& db, std::span<const std::string_view> types);
// Each index of `indexes`, in their order.
void ensure_indexes(const services::RenderedDb& db, std::span<const RenderedIndex> indexes);

}  // namespace frame
