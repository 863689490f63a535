// The walk every pull makes through a peer's pages (discovery, one tree,
// one forum): ask from the cursor, take the page's envelopes in order, keep
// the cursor the page leaves, and ask again from the key of the page's last
// envelope while the page was not empty, nothing asked the walk to stop and
// the key moved forward, at most `max_pages` pages.
//
// The cursor an answer leaves is the CursorTracker's: past every receivedAt
// group taken, never past the group of the first envelope that was not.
//
// Thread safety: a walk runs on its caller's thread and calls its hooks
// there, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/cbor.hpp"
#include "base/expected.hpp"
#include "sorv-sync/protocol_decode.hpp"

namespace sorv_sync {

// Where one answer (all pages of one tree, or of discovery, or of a
// forum) leaves the cursor: past every group handled, but never past the
// group of the first envelope that was not taken.
class CursorTracker {
 public:
  explicit CursorTracker(uint64_t old) : committed_(old) {}
  // Before the envelope whose key is `key` is handled.
  void see(uint64_t key) {
    if (have_current_ && current_ == key) return;
    if (have_current_ && !failed_) committed_ = current_;
    have_current_ = true;
    current_ = key;
  }
  void fail() { failed_ = true; }
  uint64_t cursor() const { return have_current_ && !failed_ ? current_ : committed_; }

 private:
  bool have_current_ = false;
  uint64_t current_ = 0;
  uint64_t committed_;
  bool failed_ = false;
};

// A call to a peer that failed: the text shown, and the peer's code when it
// answered with an error.
struct CallFailure {
  std::string text;
  int64_t code = 0;
};
using PeerAnswer = base::Expected<cbor::CborValue, CallFailure>;

// What one envelope did to the walk.
enum class Taken : uint8_t {
  Next,  // go on with the page
  Stop,  // keep the cursor this far and end the walk after this page
};

struct PageWalk {
  // The page from `from` (exclusive).
  std::function<PeerAnswer(uint64_t from)> ask;
  // A page was read, with its number of envelopes (optional).
  std::function<void(size_t count)> read;
  // One envelope of a page, after the tracker has seen its key; it calls
  // tracker.fail() for one that was not taken.
  std::function<Taken(sorv_sync::protocol::ReceivedEnvelope& received, CursorTracker& tracker)> take;
  // The cursor moved past the one kept so far (called once per such page).
  std::function<void(uint64_t cursor)> keep;
  // Optional: runs `take_all`, the takes of one page's envelopes, as one
  // unit (one store transaction). A failure means nothing of the page was
  // kept: the walk ends there, with the cursor where the page began.
  std::function<base::Status(const std::function<void()>& take_all)> page;
  int max_pages = 1000;
};

// How a walk ended: None when its pages ran out (or it was stopped),
// otherwise the failed call, the answer that could not be read or the page
// that could not be kept.
struct WalkEnd {
  std::optional<CallFailure> failed_call;
  std::optional<std::string> unreadable;
  // The page unit's failure (PageWalk::page).
  std::optional<std::string> page_lost;
  bool stopped = false;
};

WalkEnd walk_pages(uint64_t since, const PageWalk& walk);

}  // namespace sorv_sync
