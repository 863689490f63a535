// Key-encryption keys that come from outside the key-slot file: key files,
// keys typed as hexadecimal, and the recovery words (BIP39, English list)
// that encode 16 bytes of recovery entropy.
//
// Thread safety: pure functions apart from the file operations, which touch
// only the path they are given.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "sorv-keyslots/errors.hpp"

namespace kek {

using Kek = base::SecretBytes<32>;
using Entropy = base::SecretBytes<16>;

// The 32 bytes of a key file. "key-slot file {}: {}" when it cannot be read,
// "key-slot file is not valid: {}: key file must be exactly 32 bytes" for
// any other size, "...: key file is not a regular file" for a device, FIFO
// or folder. Never reads more than 33 bytes and never blocks on a FIFO.
keyslots::KeySlotResult<Kek> read_key_file(const std::filesystem::path& path);

// Reads an existing key file, or creates a new one of 32 random bytes (mode
// 0600, written to a temporary sibling, fsynced and linked into place, so a
// crash never leaves a short key file). An existing file is never replaced.
keyslots::KeySlotResult<Kek> create_key_file(const std::filesystem::path& path);

// Exactly 64 hexadecimal digits (any case) after trimming white space.
std::optional<base::SecretBytes<32>> parse_hex_key(std::string_view text);

// The twelve words of the entropy, in order.
std::vector<std::string> recovery_words(const Entropy& entropy);

// The entropy of a typed phrase, or nothing when it is not twelve valid
// words with a matching checksum. Words may be in any ASCII case, separated
// by any white space, and cut to their first four letters.
std::optional<Entropy> parse_recovery_phrase(std::string_view text);

// Whether `typed` is the word at `position` (from 0) of the entropy's words,
// or its prefix of at least four letters.
bool word_matches(const Entropy& entropy, size_t position, std::string_view typed);

// The BIP39 English list, in ascending order.
const std::array<std::string_view, 2048>& bip39_english();

}  // namespace kek
