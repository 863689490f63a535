// The page methods over the blob store, both answered on the thread that
// delivers the request:
//
// `file` [hash]: what the store knows of one blob. The hash is a text as
// given or a byte string as its lowercase hex. With a record: its entries
// `hash`, `name`, `size`, `type` (in that order), then `content` (whether
// the blob is held). Without a record but with the blob: `hash`, `name` "",
// `type` "application/octet-stream", `size` from the container header (0
// when unreadable), `content` true. Otherwise 404 "File not found (meta
// missing)". Argument errors: 400 "args must be array", 400 "expected
// [hash]".
//
// `file.ingest` [path]: ingests the file at a local path (the page may name
// any file the user can read; that is its job) and answers its record
// {hash, name, type, size}. 400 "args must be array", 400 "expected [path:
// string]", and every ingest failure with 400 and its text.
//
// Thread safety: pure functions of the shared store.
#pragma once

#include "blobstore/blob_store.hpp"
#include "frame/method_frame.hpp"

namespace files {

// [hash as hex text or bytes]: 400 "args must be array" or "expected [hash]".
page::Shape<page::Custom<std::string>> file_shape();
frame::Answer file_answer(const blobstore::BlobStore& blobs, const std::string& hash);
// [path]: 400 "args must be array" or "expected [path: string]".
page::Shape<page::Text> ingest_shape();
frame::Answer file_ingest_answer(const blobstore::BlobStore& blobs, const std::string& path);

}  // namespace files
