/*
 * Holds the word lists and small checks that a request's texts are measured against. The checks on
 * optional texts let a missing one pass, so whether a text must be given is for the caller to
 * decide. For a note the order matters: trim, turn empty into none, then measure.
 */
#include "forums/statements/vocabulary.hpp"

#include <algorithm>
#include <array>

#include "forums/keys.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace statements {

namespace {

constexpr std::array<std::string_view, 4> kKinds = {"score", "mark", "decision", "annotation"};
constexpr std::array<std::string_view, 3> kSubjectTypes = {"forumPost", "forumComment", "identity"};
constexpr std::array<std::string_view, 6> kLabels = {"worth_reading", "off_topic", "spam",
                                                     "abusive",       "sensitive", "misleading"};
constexpr std::array<std::string_view, 10> kFallacies = {
    "red_herring",    "straw_man",           "ad_hominem",         "whataboutism",     "false_dilemma",
    "slippery_slope", "appeal_to_authority", "circular_reasoning", "moving_goalposts", "cherry_picking"};

// Matches whole words only, so the order within a list has no meaning.
template <size_t N>
bool among(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

bool is_kind(std::string_view kind) { return among(kKinds, kind); }
bool is_subject_type(std::string_view type) { return among(kSubjectTypes, type); }

// Each word of `kLabels` has a branch here; a label added there without one would be accepted yet
// have no effect.
std::optional<std::string> decision_effect(std::string_view label) {
  if (label == "spam" || label == "abusive") return "hide";
  if (label == "off_topic") return "collapse";
  if (label == "sensitive" || label == "misleading") return "warn";
  if (label == "worth_reading") return "rank_up";
  return std::nullopt;
}

// An empty text counts as given, and so as unknown.
bool is_unknown_label(const std::optional<std::string>& label) { return label && !among(kLabels, *label); }
bool is_unknown_fallacy(const std::optional<std::string>& fallacy) {
  return fallacy && !among(kFallacies, *fallacy);
}

// A text of white space alone comes out empty, not as none; `none_if_empty` makes that step.
std::optional<std::string> trim_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string(forums::trim(*text));
}

std::optional<std::string> none_if_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Exactly 1000 code points pass and 1001 do not; the count is not of bytes, so accented letters
// cost no extra.
bool note_too_long(const std::optional<std::string>& note) {
  return note && forums::code_points(*note) > kMaxNoteChars;
}

base::Error bad_input(std::string text) { return rpc::error(rpc::Code::Malformed, std::move(text)); }

}  // namespace statements
