// Read positions: `readCursor.list` (a user's position in each discussion),
// `readCursor.get` (the position in one discussion) and `readCursor.mark`
// (moves it forward). A position is the greatest `lastReadTime` among the
// user's cursor documents of the discussion: two devices may each have made
// one before they met, and marks keep them all in step without merging.
// Reads come from the flat `readCursor` table; the only writes are signed
// edits through the document store, as the acting user.
//
// RecentMarks remembers the cursor document each (user, discussion) was
// last written to in this process, so a mark finds a document the flat
// table does not show yet. A mark holds its lock from its read to its
// answer, store writes included: marks of every user run one at a time.
//
// Thread safety: the bodies may run on any number of task workers at once.
// The lock order is RecentMarks, then the connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/fifo_mutex.hpp"
#include "frame/method_frame.hpp"
#include "sorv-app-base/signal_bus.hpp"

namespace read_cursors {

using base::Bytes;
using cbor::CborValue;

inline constexpr const char* kCursorsOfUser =
    "SELECT hash, discussionHash, MAX(lastReadTime) FROM readCursor WHERE uid = ? GROUP BY discussionHash";
inline constexpr const char* kNewestCursor =
    "SELECT hash, lastReadTime FROM readCursor WHERE uid = ?1 AND discussionHash = ?2 "
    "ORDER BY lastReadTime DESC LIMIT 1";
inline constexpr const char* kCursorsOfDiscussion =
    "SELECT hash, lastReadTime FROM readCursor WHERE uid = ?1 AND discussionHash = ?2 ORDER BY lastReadTime DESC";

inline constexpr const char* kExpectedTime = "expected time as third arg";
inline constexpr const char* kEditFailed = "readCursor.mark: edit failed";

// The cursor documents `readCursor.mark` wrote in this process.
struct RecentMarks {
  struct Mark {
    base::Bytes hash;
    int64_t last_read_time = 0;
  };
  base::FifoMutex lock;
  std::map<std::pair<std::string, std::string>, Mark> marks;  // (user hex, discussion hex)
};

// The third argument of a mark: an integer in the signed 64-bit range as
// it is, another integer 0; a float truncated toward zero and saturated,
// NaN 0; 400 kExpectedTime for a missing argument or another kind.
page::Custom<int64_t> mark_time();

// [uid, discussion, time]: frame::bytes_pair_shape()'s texts, then
// mark_time's.
page::Shape<page::Bytes, page::Bytes, page::Custom<int64_t>> mark_shape();

// Moves one cursor document to `time` as `uid`; false when the store
// refused (its text is dropped) or the hash is not 32 bytes.
bool set_last_read_time(store::Store& store, base::ByteView uid, base::ByteView document_hash, int64_t time);

// [uid] through frame::uid_shape(); [uid, discussion] through
// frame::bytes_pair_shape().
frame::Answer read_cursor_list(const services::RenderedDb& db, const Bytes& uid);
frame::Answer read_cursor_get(const services::RenderedDb& db, const Bytes& uid, const Bytes& discussion);
frame::Answer read_cursor_mark(const services::SharedServices& services, app_base::SignalBus& bus,
                               const services::RenderedDb& db, RecentMarks& recent, const Bytes& uid,
                               const Bytes& discussion, int64_t time);

}  // namespace read_cursors
