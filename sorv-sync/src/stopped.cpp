/*
 * Keeps the list of trees whose sync has stopped and builds the log line for a tree stopped by a
 * signer without a pubkey. The list is shared state guarded by stopped_lock_: update_stopped edits
 * it and passes a copy to a callback, while stopped() returns a copy. Reporting is separate and
 * leaves the list alone; it shortens the ids in a peer key through peer_display, adding a name
 * where the optional lookup finds one.
 */
#include <cctype>
#include <cstdio>
#include <string>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "sorv-sync/engine.hpp"

namespace sorv_sync {

namespace {

constexpr size_t kIdDigitsShown = 8;
constexpr size_t kBytesShown = 6;
constexpr size_t kStoppedRootDigitsShown = 12;

bool all_hex(std::string_view text) {
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string hex_prefix(base::ByteView bytes) {
  return base::to_hex(bytes.subspan(0, std::min(bytes.size(), kBytesShown)));
}

// A service id shown as the text it holds, when it is printable text padded
// with zero bytes; else as its short form.
std::string service_form(std::string_view segment, const sorv_sync::runner::NameLookup& name_of) {
  auto bytes = base::from_hex(segment);
  if (bytes && segment.size() % 2 == 0) {
    std::string text(bytes->begin(), bytes->end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // An id of nothing but zero bytes is empty by now, so it takes the short form instead of
    // showing as blank.
    bool printable = !text.empty();
    for (unsigned char c : text) printable = printable && c >= 0x20 && c <= 0x7e;
    if (printable) return text;
  }
  return short_id(segment, name_of);
}

}  // namespace

std::string short_id(std::string_view text, const sorv_sync::runner::NameLookup& name_of) {
  // Text that is not all hex comes back whole, so words in a key stay readable; "0123456789"
  // becomes "01234567".
  if (text.size() <= kIdDigitsShown || !all_hex(text)) return std::string(text);
  std::string shown(text.substr(0, kIdDigitsShown));
  // The lookup gets the bytes of the full id, not of the shortened prefix, and an odd digit count
  // skips it.
  if (text.size() % 2 == 0 && name_of) {
    if (auto bytes = base::from_hex(text))
      if (auto name = name_of(*bytes)) return shown + "(" + *name + ")";
  }
  return shown;
}

std::string peer_display(std::string_view key, const sorv_sync::runner::NameLookup& name_of) {
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos) return short_id(key, name_of);
  const std::string_view head = key.substr(0, slash);
  const std::string_view tail = key.substr(slash + 1);

  std::string out;
  size_t start = 0;
  // Each id between separators is shortened on its own and the separators are kept:
  // "0123456789>ab/" gives "01234567>ab/" when no name is found.
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] != '>' && head[i] != '@') continue;
    out += short_id(head.substr(start, i - start), name_of);
    out += head[i];
    start = i + 1;
  }
  out += short_id(head.substr(start), name_of);

  out += '/';
  const size_t second = tail.find('/');
  if (second == std::string_view::npos) return out + service_form(tail, name_of);
  out += service_form(tail.substr(0, second), name_of);
  out += '/';
  out += tail.substr(second + 1);
  return out;
}

void SyncEngine::report_unknown_signer(StoppedTree tree) {
  const std::string signer = tree.signer_id ? hex_prefix(*tree.signer_id) : "-";
  std::string identity = hex_prefix(tree.uid);
  if (name_of_) {
    auto name = name_of_(tree.uid);
    identity += name ? "(" + *name + ")" : "(not a contact here)";
  }
  base::log_line("[sync] tree " + base::to_hex(tree.root).substr(0, kStoppedRootDigitsShown) + " stopped at " +
             peer_display(tree.peer, name_of_) + ": no pubkey for signer " + signer + " of identity " + identity +
             " \xe2\x80\x94 sync resumes when that identity's updated cert reaches us");
  if (on_unknown_signer_) on_unknown_signer_(tree);
}

void SyncEngine::update_stopped(base::ByteView luid, base::ByteView root, const std::string& peer,
                                std::optional<StoppedTree> stop) {
  auto same = [](const base::Bytes& a, base::ByteView b) {
    return a.size() == b.size() && std::equal(b.begin(), b.end(), a.begin());
  };
  std::vector<StoppedTree> copy;
  {
    std::lock_guard lk(stopped_lock_);
    // An entry is identified by luid, root and peer together, so one tree can be stopped at
    // several peers at once.
    auto it = std::find_if(stopped_.begin(), stopped_.end(), [&](const StoppedTree& t) {
      return same(t.luid, luid) && same(t.root, root) && t.peer == peer;
    });
    if (it != stopped_.end()) {
      if (!stop) {
        stopped_.erase(it);
      } else if (*stop == *it) {
        // An identical stop changes nothing, so the callback is not run.
        return;
      } else {
        *it = std::move(*stop);
      }
    } else {
      if (!stop) return;
      stopped_.push_back(std::move(*stop));
    }
    // Copied under the lock but handed over after its release, so the callback can call stopped()
    // without blocking on this thread's own lock.
    copy = stopped_;
  }
  if (on_stopped_changed_) on_stopped_changed_(copy);
}

std::vector<StoppedTree> SyncEngine::stopped() const {
  std::lock_guard lk(stopped_lock_);
  return stopped_;
}

}  // namespace sorv_sync
