/*
 * Walks a peer's answers page by page from a cursor, taking each envelope in order. A cursor is
 * handed to `keep` only after its page went through, so a lost page leaves the kept cursor where
 * the page began. Errors, a stop, an empty page or max_pages end the walk.
 */
#include "sorv-sync/paging.hpp"

namespace sorv_sync {

WalkEnd walk_pages(uint64_t since, const PageWalk& walk) {
  CursorTracker tracker(since);
  uint64_t kept = since;
  uint64_t from = since;
  WalkEnd end;
  for (int page = 0; page < walk.max_pages; ++page) {
    auto answer = walk.ask(from);
    if (!answer.ok()) {
      end.failed_call = std::move(answer).error();
      return end;
    }
    auto decoded = sorv_sync::protocol::decode_envelopes(*answer);
    if (!decoded.ok()) {
      end.unreadable = std::move(decoded).error();
      return end;
    }
    auto& list = decoded.value();
    if (walk.read) walk.read(list.size());
    const CursorTracker before = tracker;
    auto take_all = [&] {
      for (auto& received : list) {
        tracker.see(received.cursor());
        if (walk.take(received, tracker) == Taken::Stop) {
          end.stopped = true;
          break;
        }
      }
    };
    if (!walk.page) {
      take_all();
    } else if (auto kept = walk.page(take_all); !kept.ok()) {
      tracker = before;
      end.page_lost = kept.error().text;
      return end;
    }
    const uint64_t cursor = tracker.cursor();
    if (cursor > kept) {
      walk.keep(cursor);
      kept = cursor;
    }
    if (list.empty() || end.stopped) return end;
    // From 10, a page ending at 14 makes the next request start at 14. If that page ends at 14
    // again the walk is over, so a peer repeating itself cannot keep it going.
    const uint64_t last = list.back().cursor();
    if (last <= from) return end;
    from = last;
  }
  return end;
}

}  // namespace sorv_sync
