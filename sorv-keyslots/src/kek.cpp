/*
 * Obtains key-encryption keys and recovery entropy from the forms a user can hold: a 32-byte key
 * file, 64 hex digits, or a twelve-word recovery phrase. Key files are read with strict limits or
 * created when nothing is at the path. For phrases, word_indices packs the entropy and a checksum
 * into word numbers, and parse_recovery_phrase does the reverse and checks the checksum. Both
 * directions share one word list, whose order must not change.
 */
#include "sorv-keyslots/kek.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "sorv-keyslots/errors.hpp"
#include "base/env.hpp"
#include "text_util.hpp"

namespace kek {

// A word's position in the list is its 11-bit value, and 2^11 = 2048 fills the range exactly, so
// an index needs no bounds check. The binary searches below also need the list in ascending order.
extern const std::array<std::string_view, 2048> kBip39English;

const std::array<std::string_view, 2048>& bip39_english() { return kBip39English; }

keyslots::KeySlotResult<Kek> read_key_file(const std::filesystem::path& path) {
  // The path comes from the key-slot file, so a damaged one may name a
  // device, a FIFO or a huge file: opened without blocking (a FIFO with no
  // writer would hang the unlock), refused unless regular, and read no
  // further than one byte past a key's size, enough to tell it is too long.
  base::Env& e = base::env();
  base::UniqueFd fd;
  if (std::error_code ec = e.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, fd))
    return keyslots::KeySlotError::Io(path, ec);
  struct stat st {};
  // The check runs on the open descriptor, not the path, so it describes the very file that is
  // read below even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0)
    return keyslots::KeySlotError::Io(path, std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode))
    return keyslots::KeySlotError::Invalid(keyslots::path_text(path) + ": key file is not a regular file");
  base::SecretBytes<33> buf;
  size_t have = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until end of file or a full
  // buffer. A 32-byte file ends with have at 32; a longer one stops at 33 and is refused.
  while (have < buf.size()) {
    size_t got = 0;
    if (std::error_code ec = e.read(fd.get(), std::span<uint8_t>(buf.data() + have, buf.size() - have), got))
      return keyslots::KeySlotError::Io(path, ec);
    if (got == 0) break;
    have += got;
  }
  if (have != 32)
    return keyslots::KeySlotError::Invalid(keyslots::path_text(path) + ": key file must be exactly 32 bytes");
  return Kek(buf.data());
}

keyslots::KeySlotResult<Kek> create_key_file(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status: a dangling link is still "a file at the path".
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return read_key_file(path);
  Kek key = Kek::random();
  auto temp = path;
  // The temporary name sits beside the target and carries the process id: for `k.bin` and process
  // 42 it is `k.bin.42.tmp`.
  std::string suffix = ".";
  suffix += std::to_string(::getpid());
  suffix += ".tmp";
  temp += suffix;
  base::FileFailure failure;
  if (!base::create_file_once(path, temp, key.view(), failure))
    return keyslots::KeySlotError::Io(failure.path, failure.ec);
  return key;
}

std::optional<base::SecretBytes<32>> parse_hex_key(std::string_view text) {
  std::string_view t = text_util::trim_white_space(text);
  // Counted after trimming, so a trailing newline is fine, but spaces between digits or a 0x
  // prefix make the length wrong.
  if (t.size() != 64) return std::nullopt;
  base::SecretBytes<32> out;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    int hi = digit(t[2 * i]), lo = digit(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
    out.data()[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

namespace {

// The 12 eleven-bit indices of 128 bits of entropy and its 4-bit checksum.
std::array<uint16_t, 12> word_indices(const Entropy& entropy) {
  base::Sha256Digest digest = base::sha256(entropy.view());
  std::array<uint8_t, 17> bits{};
  std::copy(entropy.data(), entropy.data() + 16, bits.begin());
  // The 128 bits plus 4 checksum bits make 132, which is 12 times 11. The low half of byte 16 is
  // not used.
  bits[16] = digest[0] & 0xf0;
  std::array<uint16_t, 12> idx{};
  for (size_t w = 0; w < 12; ++w) {
    uint32_t v = 0;
    for (size_t b = 0; b < 11; ++b) {
      size_t bit = w * 11 + b;
      // Bits are taken from the top of each byte down. Word 1 starts at bit 11, which is byte 1
      // shifted right by 4.
      v = (v << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    idx[w] = static_cast<uint16_t>(v);
  }
  base::secure_wipe(bits.data(), bits.size());
  return idx;
}

std::optional<size_t> exact_index(std::string_view word) {
  const auto& list = kBip39English;
  auto it = std::lower_bound(list.begin(), list.end(), word);
  if (it != list.end() && *it == word) return static_cast<size_t>(it - list.begin());
  return std::nullopt;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::vector<std::string> recovery_words(const Entropy& entropy) {
  std::array<uint16_t, 12> idx = word_indices(entropy);
  std::vector<std::string> words;
  words.reserve(12);
  for (uint16_t i : idx) words.emplace_back(kBip39English[i]);
  base::secure_wipe(idx.data(), sizeof idx);
  return words;
}

std::optional<Entropy> parse_recovery_phrase(std::string_view text) {
  std::vector<size_t> indices;
  for (std::string_view raw : text_util::split_white_space(text)) {
    std::string word = ascii_lower(raw);
    if (auto i = exact_index(word)) {
      indices.push_back(*i);
      continue;
    }
    // Short forms need at least four characters; shorter words in the list were already accepted
    // by the exact match above.
    if (word.size() < 4) return std::nullopt;
    const auto& list = kBip39English;
    auto it = std::lower_bound(list.begin(), list.end(), std::string_view(word));
    size_t matches = 0, found = 0;
    for (; it != list.end() && it->substr(0, word.size()) == word; ++it) {
      ++matches;
      found = static_cast<size_t>(it - list.begin());
    }
    // A prefix must fit exactly one word. No match and several matches both refuse the whole
    // phrase.
    if (matches != 1) return std::nullopt;
    indices.push_back(found);
  }
  if (indices.size() != 12) return std::nullopt;

  std::array<uint8_t, 17> bits{};
  for (size_t w = 0; w < 12; ++w)
    for (size_t b = 0; b < 11; ++b) {
      size_t bit = w * 11 + b;
      // Mirrors the unpacking in word_indices: bit 0 of word 1 is overall bit 11, so it sets 0x10
      // in byte 1.
      if ((indices[w] >> (10 - b)) & 1u) bits[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
  Entropy entropy(bits.data());
  // The first 16 bytes are the entropy; the top half of byte 16 must equal the top half of the
  // hash's first byte.
  bool checksum_ok = (base::sha256(entropy.view())[0] & 0xf0) == (bits[16] & 0xf0);
  base::secure_wipe(bits.data(), bits.size());
  base::secure_wipe(indices.data(), indices.size() * sizeof(size_t));
  if (!checksum_ok) return std::nullopt;
  return entropy;
}

// The position counts from 0. It accepts the full word or a prefix of four or more characters,
// ignoring ASCII case; text longer than the word does not match.
bool word_matches(const Entropy& entropy, size_t position, std::string_view typed) {
  std::vector<std::string> words = recovery_words(entropy);
  if (position >= words.size()) return false;
  std::string t = ascii_lower(text_util::trim_white_space(typed));
  if (t.empty()) return false;
  const std::string& w = words[position];
  if (t == w) return true;
  return t.size() >= 4 && w.compare(0, t.size(), t) == 0;
}

}  // namespace kek
