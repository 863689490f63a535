// The scan for attachments that rendered documents reference but the blob
// store does not hold.
//
// An attachment reference is any JSON object, at any depth (inside arrays,
// other objects and other references), with a "type" text holding a "/" (a
// MIME type) and a "hash" object whose "__buf" is a text of 1 to 128
// hexadecimal digits of either case: the byte string's JSON form, whose
// text names the file. Texts are compared exactly, so "AB" and "ab" are two
// hashes.
//
// auto_enqueue_missing reads the content of every row of the tables in
// kAttachmentTables, in that order, holding the `rendered.db` lock for the
// whole read; a table that does not prepare (one that does not exist) and a
// row whose content is no JSON text are skipped. Every hash found once or
// more that the blob store does not hold is queued once with priority 0,
// and a non-zero count is one line on standard error:
// "[transfer] auto-enqueued N missing attachment(s)".
//
// Thread safety: runs on the shared runtime or any plain thread; the
// transfer service takes its own locks inside enqueue.
#pragma once

#include <array>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "sync/hooks.hpp"
#include "sorv-core-services/services.hpp"

namespace transfer {

inline constexpr std::array<const char*, 8> kAttachmentTables = {
    "profile", "discussion", "comment", "channel", "videoPost", "album", "playlist", "presentation"};

// Adds the hash text of every attachment reference in `value` to `hashes`.
// The walk keeps its own stack, so any depth of nesting is fine.
void collect_attachment_hashes(const nlohmann::json& value, std::set<std::string>& hashes);

void auto_enqueue_missing(const services::RenderedDb& rendered, const std::shared_ptr<TransferService>& transfer);

}  // namespace transfer
