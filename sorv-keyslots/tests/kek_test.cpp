/*
 * Tests the sources of key material: key files on disk, keys typed as hex, and twelve-word
 * recovery phrases. The key-file tests work in a temporary folder and cover reading, creation and
 * a write that fails part-way. The phrase tests go from entropy to words and back, then try
 * spellings that must be accepted and others that must be refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "sorv-keyslots/kek.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/test_env.hpp"

using TestDir = sorv_test::TempDir;

using base::Bytes;

namespace {

// Sixteen equal bytes are 128 bits, which BIP39 turns into twelve words.
kek::Entropy entropy_of(uint8_t fill) {
  std::array<uint8_t, 16> a;
  a.fill(fill);
  return kek::Entropy(a.data());
}

std::string join(const std::vector<std::string>& words, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
  return out;
}

}  // namespace

TEST(KeyFile, ReadsExactly32Bytes) {
  TestDir dir;
  auto p = dir.path() / "keyslots.key";
  auto missing = kek::read_key_file(p);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "key-slot file " + p.string() + ": No such file or directory");
  // One byte short, one byte long, and empty; each write replaces the last one at the same path.
  for (size_t n : {31, 33, 0}) {
    dir.write("keyslots.key", Bytes(n, 1));
    auto r = kek::read_key_file(p);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().text(), "key-slot file is not valid: " + p.string() + ": key file must be exactly 32 bytes");
  }
  dir.write("keyslots.key", Bytes(32, 9));
  EXPECT_EQ(kek::read_key_file(p)->view()[0], 9);
}

// The key file's path comes from the key-slot file, which may be damaged:
// whatever it names, the read answers at once with a clear error and reads
// no more than a key. A FIFO with no writer would block a plain open, and a
// huge file or /dev/zero would be read until memory ran out.
TEST(KeyFile, RefusesWhatIsNotAKeyFileWithoutReadingIt) {
  TestDir dir;
  const std::string invalid = "key-slot file is not valid: ";
  // Makes a file of n bytes whose first 64 at most are 0x07. For n = 32 that is a complete key of
  // sevens, which is why byte 31 is compared with 7 below.
  auto sized = [&](uint64_t n) {
    auto p = dir.path() / ("sized-" + std::to_string(n));
    std::ofstream(p, std::ios::binary).write(std::string(std::min<uint64_t>(n, 64), '\x07').data(),
                                             static_cast<std::streamsize>(std::min<uint64_t>(n, 64)));
    // Larger sizes are holes: the file claims them without using the disk.
    std::filesystem::resize_file(p, n);
    return p;
  };
  auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::filesystem::path path;
    std::string error;  // empty: the key reads
  };
  // 2 to the power 36 bytes is 64 GiB.
  const auto huge = sized(uint64_t{1} << 36);
  // The wrong-size files are regular, so they fail on length; the FIFO, the device and the folder
  // fail on file type.
  const Case cases[] = {
      {"a regular file of 32 bytes", sized(32), ""},
      {"one byte too long", sized(33),
       invalid + (dir.path() / "sized-33").string() + ": key file must be exactly 32 bytes"},
      {"64 GiB", huge, invalid + huge.string() + ": key file must be exactly 32 bytes"},
      {"a FIFO with no writer", fifo, invalid + fifo.string() + ": key file is not a regular file"},
      {"/dev/zero", "/dev/zero", invalid + "/dev/zero: key file is not a regular file"},
      {"a folder", dir.path(), invalid + dir.path().string() + ": key file is not a regular file"},
      {"nothing", dir.path() / "missing",
       "key-slot file " + (dir.path() / "missing").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = kek::read_key_file(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
      EXPECT_EQ(r->view()[31], 7) << c.what;
    } else {
      // ASSERT leaves the test at once, so error() is not asked of a result that succeeded.
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
  }
  // Through the creation path too: an existing FIFO is read, not replaced.
  auto made = kek::create_key_file(fifo);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().text(), invalid + fifo.string() + ": key file is not a regular file");
}

TEST(KeyFile, CreateMakesAPrivateFileAndNeverOverwrites) {
  TestDir dir;
  auto p = dir.path() / "keyslots.key";
  // With the mask cleared, the mode on disk is exactly what the code asked for. Under a mask of
  // 077 even a request for 0666 would come out as 0600 and pass. The mask belongs to the whole
  // process, so it is put back before any assertion can return.
  mode_t old = ::umask(0);
  auto created = kek::create_key_file(p);
  ::umask(old);
  ASSERT_TRUE(created.ok()) << created.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  Bytes on_disk = dir.read("keyslots.key");
  // The key handed back must be the one on disk, or slots wrapped with it could not be opened
  // after a restart.
  EXPECT_EQ(Bytes(created->view().begin(), created->view().end()), on_disk);
  // Only the key file: the temporary it was written through is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A second call succeeds and returns the existing key. A fresh one would cut off every slot
  // wrapped with the first.
  auto again = kek::create_key_file(p);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *created);
  EXPECT_EQ(dir.read("keyslots.key"), on_disk);
}

// A key file whose write fails part-way is not left behind: a short key
// file would make every later start fail.
TEST(KeyFile, FailedCreateLeavesNothing) {
  TestDir dir;
  auto p = dir.path() / "keyslots.key";
  sorv_test::TestEnv env;
  // Ten bytes are fewer than the 32 of a key, so the write cannot complete.
  env.limit_file_size(10);
  // The lambda runs at once and confines the guard to its own scope, so the retry further down is
  // made after the guard is gone.
  auto failed = [&] {
    sorv_test::UseEnv use(env);
    return kek::create_key_file(p);
  }();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().rfind("key-slot file ", 0), 0u) << failed.error().text();
  // Covers the temporary file as well as the key file itself.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  auto created = kek::create_key_file(p);
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_EQ(std::filesystem::file_size(p), 32u);
}

TEST(HexKey, ParsesExactly64Digits) {
  // The first half is in lower case and the second in upper case, so one value tests both; the
  // result is compared in lower case.
  std::string digits = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  struct Case {
    std::string text;
    bool ok;
  };
  // White space is accepted around the digits, Unicode spaces included, but not between them. The
  // refused rows have 63 digits, 65 digits, a "0x" prefix with the total kept at 64 characters, a
  // space in the middle, a non-hex last letter, and nothing at all.
  std::vector<Case> cases = {
      {digits, true},
      {"  \t" + digits + "\n", true},
      {"\u3000" + digits + "\u00a0", true},
      {digits.substr(1), false},
      {digits + "0", false},
      {"0x" + digits.substr(2), false},
      {digits.substr(0, 30) + " " + digits.substr(30, 34), false},
      {digits.substr(0, 63) + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto k = kek::parse_hex_key(c.text);
    EXPECT_EQ(k.has_value(), c.ok) << c.text;
    if (k) {
      EXPECT_EQ(base::to_hex(k->view()), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    }
  }
}

TEST(RecoveryWords, EmbeddedListIsTheBip39EnglishList) {
  std::string joined;
  // Each word gets a newline, the last one too, because the expected digest is that of the list as
  // a text file.
  for (auto w : kek::bip39_english()) joined += std::string(w) + "\n";
  EXPECT_EQ(base::to_hex(base::sha256(base::to_bytes(joined))),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  std::ifstream in(BIP39_WORDLIST_PATH, std::ios::binary);
  // The comparison with the file is skipped when it cannot be opened; the check of the embedded
  // list above has run by then.
  if (in) {
    Bytes file((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(base::to_hex(base::sha256(file)), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  }
}

TEST(RecoveryWords, KnownVectors) {
  struct Case {
    uint8_t fill;
    std::string words;
  };
  // Twelve words of 11 bits hold 128 bits of entropy and 4 of checksum. For all zero bytes the
  // first eleven words are index 0, "abandon"; the last joins 7 zero bits to the checksum 0011,
  // making index 3, "about".
  std::vector<Case> cases = {
      {0x00, "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"},
      {0x7f, "legal winner thank year wave sausage worth useful legal winner thank yellow"},
      {0x80, "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
      {0xff, "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong"},
  };
  for (const auto& c : cases) {
    auto e = entropy_of(c.fill);
    EXPECT_EQ(join(kek::recovery_words(e), " "), c.words);
    auto back = kek::parse_recovery_phrase(c.words);
    ASSERT_TRUE(back.has_value()) << c.words;
    EXPECT_EQ(*back, e);
  }
}

TEST(RecoveryWords, ParsesWhatPeopleType) {
  // Fresh random entropy each round brings different words into play.
  for (int round = 0; round < 8; ++round) {
    kek::Entropy e = kek::Entropy::random();
    auto words = kek::recovery_words(e);
    std::string upper = join(words, "  \t");
    // The cast matters: toupper is undefined for a negative char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<std::string> cut;
    // Four letters are enough to identify any word of the BIP39 English list; shorter words stay
    // whole.
    for (const auto& w : words) cut.push_back(w.size() > 4 ? w.substr(0, 4) : w);
    // In turn: plain, upper case with mixed and outer white space, joined by ideographic spaces,
    // and cut to four letters.
    std::vector<std::string> forms = {
        join(words, " "),
        "\n  " + upper + "\r\n",
        join(words, "\u3000"),
        join(cut, " "),
    };
    for (const auto& f : forms) {
      auto back = kek::parse_recovery_phrase(f);
      ASSERT_TRUE(back.has_value()) << f;
      EXPECT_EQ(*back, e);
    }
  }
}

TEST(RecoveryWords, RefusesBadPhrases) {
  auto words = kek::recovery_words(entropy_of(0));
  std::vector<std::string> eleven(words.begin(), words.begin() + 11);
  std::vector<std::string> thirteen = words;
  thirteen.push_back("abandon");
  std::vector<std::string> bad_checksum = words;
  // Twelve times "abandon" are all valid words, but the last then carries checksum 0000 where 0011
  // is needed.
  bad_checksum[11] = "abandon";
  std::vector<std::string> three_letters = words;
  // Only "abandon" starts with "aba", yet it is refused: an abbreviation needs four letters even
  // when fewer would be unique.
  three_letters[0] = "aba";
  std::vector<std::string> accented = words;
  // The literal is split because "b" and "a" are hex digits and would otherwise be read as part of
  // the \x80 escape.
  accented[0] = "\xc3\x80" "bandon";  // capital A with grave
  std::vector<std::string> ambiguous = words;
  ambiguous[0] = "abs";  // too short, and "absent"/"absorb"/... share it
  for (const auto& phrase : {join(eleven, " "), join(thirteen, " "), join(bad_checksum, " "),
                             join(three_letters, " "), join(accented, " "), join(ambiguous, " "), std::string("")}) {
    EXPECT_FALSE(kek::parse_recovery_phrase(phrase).has_value()) << phrase;
  }
}

TEST(RecoveryWords, WordMatchesByPosition) {
  auto e = entropy_of(0);  // abandon x11, about
  struct Case {
    size_t pos;
    std::string typed;
    bool expect;
  };
  // Positions count from 0, so 11 is the last word and 12 and 99 lie outside the phrase, where
  // even empty input must not match. "abou" is a good abbreviation but belongs to the word at 11,
  // not to the one at 0.
  std::vector<Case> cases = {
      {0, "abandon", true},   {0, "  ABANDON \t", true}, {0, "aban", true},  {0, "aba", false},
      {0, "abandonx", false}, {0, "", false},           {0, "abou", false}, {11, "abou", true},
      {11, "about", true},    {12, "abandon", false},   {99, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kek::word_matches(e, c.pos, c.typed), c.expect) << c.pos << " " << c.typed;
}
