// The effective settings of one device of the user, computed afresh at every
// call from four levels applied in a fixed order: the user's (`appState`
// settings), the layers of the `appState` whose match selects the device
// (by priority, then layer id), the device's own (`hostState` settings), and
// local values handed in by the caller. Malformed content never fails the
// merge: it reads as less content (see frame/text_keyed.hpp).
//
// A layer's match is a comma-separated list of conditions, all of which
// must hold: "type:<t>" and "os:<o>" compare the device's facts exactly,
// "group:<id>" needs the device's `groups` to map the id to true; any other
// condition fails.
//
// Thread safety: the merge is pure; get_host_state blocks on the store and
// may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/settings.hpp"
#include "frame/text_keyed.hpp"

namespace shared_state {
struct EnsuredStates;
}

namespace app_state {

// Setting name → effective value, one entry per registered setting.
using EffectiveSettings = std::map<std::string, CborValue, std::less<>>;

struct MatchingLayer {
  int64_t priority = 0;
  std::string id;
  frame::TextKeyed settings;
};

// The layers, in layer-id order, whose match holds for `host_state`.
std::vector<MatchingLayer> matching_layers(const frame::TextKeyed& layers, const store::Document& host_state);

// Whether every condition of `match` holds for `host_state`.
bool layer_matches(std::string_view match, const store::Document& host_state);

// Defaults, then User, the matching layers (only with both documents), Host
// and Local, setting by setting in registry order.
EffectiveSettings merge_settings(const SettingsRegistry& registry, const std::optional<store::Document>& app,
                                 const std::optional<store::Document>& host, const frame::TextKeyed& local);

// Loads the user's `appState` and the `hostState` of device `hid` (either
// may be absent) and merges them; a store error of either load.
StateResult<EffectiveSettings> get_host_state(const shared_state::EnsuredStates& states, base::ByteView hid,
                                              const frame::TextKeyed& local);

}  // namespace app_state
