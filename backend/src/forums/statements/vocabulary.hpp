// The words of a statement: its kinds, subject types, labels, fallacies and
// the effects of decisions, with the checks `forum.react` makes of a
// request's texts. Every name is compared byte for byte: never trimmed,
// never case-folded. A note is the one free text; it is trimmed of Unicode
// white space and limited to 1000 characters (code points) after trimming.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace statements {

inline constexpr size_t kMaxNoteChars = 1000;

bool is_kind(std::string_view kind);
bool is_subject_type(std::string_view type);

// The effect of a decision with `label`: "hide", "collapse", "warn",
// "rank_up", or none for any other label.
std::optional<std::string> decision_effect(std::string_view label);

// True when a text is given and it is not one of the six labels.
bool is_unknown_label(const std::optional<std::string>& label);
// True when a text is given and it is not one of the ten fallacies.
bool is_unknown_fallacy(const std::optional<std::string>& fallacy);

// The text without Unicode white space at either end; none stays none.
std::optional<std::string> trim_optional_text(const std::optional<std::string>& text);
// The empty text as none; anything else as it is.
std::optional<std::string> none_if_empty(std::optional<std::string> text);
// True when a text is given and it has more than 1000 code points.
bool note_too_long(const std::optional<std::string>& note);

// The refusal of a malformed request: code 400 with `text`.
base::Error bad_input(std::string text);

}  // namespace statements
