// The page's `search`: the documents of this device whose indexed words
// match the query, best first (a title weighs five times a body), of some
// types or all, page by page, each answered with its rendered fields.
//
// The ranking and the loading of the hits run on the calling task's own
// worker under one hold of the `rendered.db` lock, so no write through that
// connection falls between them; a query without a word answers without
// taking it.
//
// Thread safety: handle_search may run on many workers at once; they
// serialise on the connection's lock. load_hits is for the lock's holder.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "document-store/sqlite.hpp"
#include "frame/method_frame.hpp"
#include "search/query.hpp"
#include "sorv-core-services/services.hpp"

namespace search {

// One ranked row of the index.
struct Hit {
  base::Bytes hash;
  std::string type;
};

// A hit map per hit that can be loaded, in order: `hash`, the rendered
// fields in stored order with byte strings restored, `docType`. A hit
// whose row is gone, or whose content cannot be read, is left out.
std::vector<cbor::CborValue> load_hits(sqlite::Connection& conn, const std::vector<Hit>& hits);

// The method's body over the arguments search_shape() reads.
frame::Answer handle_search(const services::RenderedDb& db, const std::string& query, const Options& options);

}  // namespace search
