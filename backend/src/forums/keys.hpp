// Forum keys and forum texts. A forum has no owner and no registry: it is
// named by its key, the SHA-256 of the canonical CBOR map {title,
// description, license} of its trimmed title and description and the
// licence its content is published under, so two users who type the same
// texts (up to surrounding white space) under the same licence reach the
// same forum. Texts are trimmed of Unicode White_Space at both ends and
// their limits count code points of the trimmed text.
//
// Thread safety: pure functions; may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/expected.hpp"

namespace forums {

// The 32-byte name of a forum.
using ForumKey = base::Id32;

inline constexpr size_t kMaxTitleChars = 120;
inline constexpr size_t kMaxDescriptionChars = 1000;

// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t c);
// The text without White_Space at either end; inner white space stays. An
// ill-formed UTF-8 byte counts as one code point that is not white space.
std::string_view trim(std::string_view text);
// The number of code points (an ill-formed byte counts as one).
size_t code_points(std::string_view text);
// The text's first `n` code points (the whole text when it has fewer),
// counted as code_points counts them.
std::string_view first_code_points(std::string_view text, size_t n);

struct ForumTexts {
  std::string title;
  std::string description;
};

// The trimmed texts, or the first failing limit: "forum title is empty",
// "forum title is longer than 120 characters", "forum description is
// longer than 1000 characters" (the description is not looked at once the
// title has failed).
base::Expected<ForumTexts, std::string> check_forum_text(std::string_view title, std::string_view description);

struct KeyedForum {
  std::string title;        // trimmed
  std::string description;  // trimmed
  ForumKey key{};
};

// Checks and trims the texts, then derives the key from the trimmed texts
// and `license`. Callers store the trimmed texts, not the ones given.
base::Expected<KeyedForum, std::string> forum_key(std::string_view title, std::string_view description,
                                                  const base::Id32& license);

// The content of the card that announces a forum: uid, ref (the key),
// refType "forum", title, summary (only for a non-empty description),
// license, standard "card@1", the public share and write {"*": "uid",
// "$delete": "uid"}, in this order.
cbor::CborValue announce_card(base::ByteView uid, const ForumKey& key, std::string_view title,
                              std::string_view description, const base::Id32& license);

}  // namespace forums
