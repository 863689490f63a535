/*
 * Checks a SQLCipher crypto provider first by calling its functions directly and then by opening
 * encrypted databases through it. The direct tests compare HMAC, PBKDF2 and AES-CBC results with
 * published vectors, then spoil one argument at a time and use marker bytes to show that a refused
 * call wrote nothing. The database tests register the provider first, then check that SQLCipher
 * reports it, that files pass both ways between it and the sqlcipher program, and that a changed
 * byte on disk makes the read fail.
 */
#include "crypto_provider.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "sql_test_support.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace {

using namespace crypto_provider;
using persistence_test::hex_bytes;
using persistence_test::key_of;
using persistence_test::RawDb;
using persistence_test::raw_key_pragma;
using persistence_test::run_tool;

base::Bytes ascii(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

TEST(CryptoProviderSetup, FillsEverySlotAndRefusesNull) {
  EXPECT_EQ(setup(nullptr), kError);
  ProviderRecord record;
  // Starts every byte at 0xff, so a slot that setup leaves alone cannot pass for null; start and
  // stop must be written as null.
  std::memset(&record, 0xff, sizeof record);
  ASSERT_EQ(setup(&record), kOk);
  EXPECT_EQ(record.start, nullptr);
  EXPECT_EQ(record.stop, nullptr);
  // Fixes the record at seventeen pointers. The layout has to match what SQLCipher reads, so an
  // added or dropped slot shows up here.
  EXPECT_EQ(sizeof(ProviderRecord), 17 * sizeof(void*));
  EXPECT_STREQ(record.get_provider_name(nullptr), kProviderName);
  EXPECT_STREQ(record.get_provider_version(nullptr), kProviderVersion);
  EXPECT_STREQ(record.get_cipher(nullptr), "aes-256-cbc");
  EXPECT_EQ(record.get_key_sz(nullptr), 32);
  EXPECT_EQ(record.get_iv_sz(nullptr), 16);
  EXPECT_EQ(record.get_block_sz(nullptr), 16);
  EXPECT_EQ(record.fips_status(nullptr), 0);
  uint8_t junk[4] = {1, 2, 3, 4};
  EXPECT_EQ(record.add_random(nullptr, junk, 4), kOk);
  // Points at something real, so the null seen after the call must have been written by it; the
  // same goes for ctx_free below.
  void* ctx = &record;
  EXPECT_EQ(record.ctx_init(&ctx), kOk);
  EXPECT_EQ(ctx, nullptr);
  ctx = &record;
  EXPECT_EQ(record.ctx_free(&ctx), kOk);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(record.ctx_init(nullptr), kOk);
}

TEST(CryptoProviderSetup, HmacSizeByAlgorithm) {
  // 20, 32 and 64 are the digest lengths of SHA-1, SHA-256 and SHA-512 in bytes. An unknown
  // algorithm on either side of the range gives 0, not an error code.
  const std::vector<std::pair<int, int>> cases = {{0, 20}, {1, 32}, {2, 64}, {3, 0}, {-1, 0}};
  for (auto [algorithm, size] : cases) EXPECT_EQ(hmac_size(nullptr, algorithm), size) << algorithm;
}

TEST(CryptoProviderRandom, EdgeCases) {
  uint8_t buf[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  // A length of zero succeeds and leaves the buffer alone, but only for a non-null buffer: the
  // null check holds even when nothing is to be written.
  EXPECT_EQ(random(nullptr, buf, 0), kOk);
  for (uint8_t b : buf) EXPECT_EQ(b, 7);
  EXPECT_EQ(random(nullptr, nullptr, 0), kError);
  EXPECT_EQ(random(nullptr, buf, -1), kError);
  std::vector<uint8_t> big(4096, 0);
  EXPECT_EQ(random(nullptr, big.data(), static_cast<int>(big.size())), kOk);
  int zeros = 0;
  for (uint8_t b : big) zeros += b == 0;
  // Random bytes give about 4096 / 256 = 16 zeros, so 100 leaves ample room for chance, while a
  // buffer left unfilled would count 4096.
  EXPECT_LT(zeros, 100);
}

struct HmacVector {
  const char* name;
  int algorithm;
  base::Bytes key;
  base::Bytes data;
  std::string tag;
};

std::vector<HmacVector> hmac_vectors() {
  // Goes with the case 6 rows, whose keys of 80 and 131 bytes are longer than the hash blocks (64
  // bytes for SHA-1 and SHA-256, 128 for SHA-512), so HMAC has to hash the key first. "Jefe"
  // covers short keys, which are padded.
  const std::string big_key_text = "Test Using Larger Than Block-Size Key - Hash Key First";
  return {
      {"rfc2202 case 1", kSha1, base::Bytes(20, 0x0b), ascii("Hi There"),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"rfc2202 case 2", kSha1, ascii("Jefe"), ascii("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"rfc2202 case 6", kSha1, base::Bytes(80, 0xaa), ascii(big_key_text),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"rfc4231 case 1 sha256", kSha256, base::Bytes(20, 0x0b), ascii("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc4231 case 2 sha256", kSha256, ascii("Jefe"), ascii("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc4231 case 6 sha256", kSha256, base::Bytes(131, 0xaa), ascii(big_key_text),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"rfc4231 case 1 sha512", kSha512, base::Bytes(20, 0x0b), ascii("Hi There"),
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
       "be9d914eeb61f1702e696c203a126854"},
      {"rfc4231 case 2 sha512", kSha512, ascii("Jefe"), ascii("what do ya want for nothing?"),
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
       "caeab1a34d4a6b4b636e070a38bce737"},
      {"rfc4231 case 6 sha512", kSha512, base::Bytes(131, 0xaa), ascii(big_key_text),
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
       "95e64f73f63f0aec8b915a985d786598"},
  };
}

TEST(CryptoProviderHmac, KnownVectorsWholeAndSplit) {
  for (const auto& v : hmac_vectors()) {
    SCOPED_TRACE(v.name);
    const int n = hmac_size(nullptr, v.algorithm);
    // hmac takes no output length, so the caller must size the buffer by hmac_size; a smaller one
    // would be overrun.
    std::vector<uint8_t> out(static_cast<size_t>(n));
    ASSERT_EQ(hmac(nullptr, v.algorithm, v.key.data(), int(v.key.size()), v.data.data(),
                   int(v.data.size()), nullptr, 0, out.data()),
              kOk);
    EXPECT_EQ(base::to_hex(out), v.tag);
    // The input split in two at every position gives the same tag.
    for (size_t cut = 0; cut <= v.data.size(); ++cut) {
      std::vector<uint8_t> split(out.size(), 0);
      ASSERT_EQ(hmac(nullptr, v.algorithm, v.key.data(), int(v.key.size()), v.data.data(), int(cut),
                     v.data.data() + cut, int(v.data.size() - cut), split.data()),
                kOk);
      ASSERT_EQ(split, out) << "cut " << cut;
    }
  }
}

TEST(CryptoProviderHmac, OptionalSecondInputAndRefusals) {
  const auto key = ascii("Jefe");
  const auto data = ascii("what do ya want for nothing?");
  const std::string expected = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  const uint8_t extra[3] = {1, 2, 3};
  struct Case {
    const char* name;
    const uint8_t* in2;
    int in2_len;
  };
  // A second input that is null, or whose length is zero or negative, is left out and the tag is
  // that of the first input alone. The first input is stricter: null or a negative length is
  // refused there.
  for (const Case& c : {Case{"null", nullptr, 5}, Case{"negative", extra, -1}, Case{"empty", extra, 0}}) {
    std::vector<uint8_t> out(32);
    ASSERT_EQ(hmac(nullptr, kSha256, key.data(), 4, data.data(), int(data.size()), c.in2, c.in2_len,
                   out.data()),
              kOk)
        << c.name;
    EXPECT_EQ(base::to_hex(out), expected) << c.name;
  }
  // Refusals leave the output untouched.
  struct Refusal {
    const char* name;
    int algorithm;
    const uint8_t* key;
    int key_len;
    const uint8_t* in;
    int in_len;
    bool null_out;
  };
  const std::vector<Refusal> refusals = {
      {"algorithm 3", 3, key.data(), 4, data.data(), 4, false},
      {"algorithm -1", -1, key.data(), 4, data.data(), 4, false},
      {"null key", kSha256, nullptr, 4, data.data(), 4, false},
      {"null input", kSha256, key.data(), 4, nullptr, 4, false},
      {"null output", kSha256, key.data(), 4, data.data(), 4, true},
      {"negative key length", kSha256, key.data(), -1, data.data(), 4, false},
      {"negative input length", kSha256, key.data(), 4, data.data(), -1, false},
  };
  for (const auto& r : refusals) {
    // 64 bytes hold the longest tag, and the 0x5a marker shows up any write.
    std::vector<uint8_t> out(64, 0x5a);
    EXPECT_EQ(hmac(nullptr, r.algorithm, r.key, r.key_len, r.in, r.in_len, nullptr, 0,
                   r.null_out ? nullptr : out.data()),
              kError)
        << r.name;
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0x5a)) << r.name;
  }
  // A zero-length key is allowed.
  std::vector<uint8_t> out(20);
  // Only the lengths are zero; the pointers remain non-null. The expected tag is HMAC-SHA1 of an
  // empty message under an empty key.
  EXPECT_EQ(hmac(nullptr, kSha1, key.data(), 0, data.data(), 0, nullptr, 0, out.data()), kOk);
  EXPECT_EQ(base::to_hex(out), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

TEST(CryptoProviderKdf, Rfc6070AndRefusals) {
  struct Vector {
    std::string pass;
    std::string salt;
    int iterations;
    int length;
    std::string key;
  };
  // The 25-byte row asks for more than one 20-byte SHA-1 digest, so a second PBKDF2 block is
  // computed and cut to 5 bytes. The last row gives explicit lengths to std::string, which would
  // otherwise stop at the zero byte and lose "word".
  const std::vector<Vector> vectors = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& v : vectors) {
    std::vector<uint8_t> out(static_cast<size_t>(v.length));
    ASSERT_EQ(kdf(nullptr, kSha1, reinterpret_cast<const uint8_t*>(v.pass.data()), int(v.pass.size()),
                  reinterpret_cast<const uint8_t*>(v.salt.data()), int(v.salt.size()), v.iterations,
                  v.length, out.data()),
              kOk);
    EXPECT_EQ(base::to_hex(out), v.key) << v.pass << " " << v.iterations;
  }
  const uint8_t p[1] = {'p'};
  const uint8_t s[1] = {'s'};
  struct Refusal {
    const char* name;
    int algorithm;
    const uint8_t* pass;
    int pass_len;
    const uint8_t* salt;
    int salt_len;
    int work;
    int key_len;
    bool null_out;
  };
  // Each row starts from a valid call with a one-byte password and salt, one round and a 16-byte
  // key, and spoils one argument, so a refusal can be put down to that argument.
  const std::vector<Refusal> refusals = {
      {"work factor 0", kSha1, p, 1, s, 1, 0, 16, false},
      {"key length 0", kSha1, p, 1, s, 1, 1, 0, false},
      {"key length -1", kSha1, p, 1, s, 1, 1, -1, false},
      {"negative password length", kSha1, p, -1, s, 1, 1, 16, false},
      {"negative salt length", kSha1, p, 1, s, -1, 1, 16, false},
      {"null password", kSha1, nullptr, 1, s, 1, 1, 16, false},
      {"null salt", kSha1, p, 1, nullptr, 1, 1, 16, false},
      {"null output", kSha1, p, 1, s, 1, 1, 16, true},
      {"algorithm 3", 3, p, 1, s, 1, 1, 16, false},
  };
  for (const auto& r : refusals) {
    std::vector<uint8_t> out(16, 0x5a);
    EXPECT_EQ(kdf(nullptr, r.algorithm, r.pass, r.pass_len, r.salt, r.salt_len, r.work, r.key_len,
                  r.null_out ? nullptr : out.data()),
              kError)
        << r.name;
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0x5a)) << r.name;
  }
  // Empty password and salt are allowed; the other PRFs give their own keys.
  std::vector<uint8_t> a(32), b(32), c(32);
  // The pointers are valid and only the lengths are zero. With equal inputs, the keys can differ
  // only through the algorithm.
  EXPECT_EQ(kdf(nullptr, kSha1, p, 0, s, 0, 2, 32, a.data()), kOk);
  EXPECT_EQ(kdf(nullptr, kSha256, p, 0, s, 0, 2, 32, b.data()), kOk);
  EXPECT_EQ(kdf(nullptr, kSha512, p, 0, s, 0, 2, 32, c.data()), kOk);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
}

TEST(CryptoProviderCipher, NistCbcAes256RoundTrip) {
  const auto key = hex_bytes("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = hex_bytes("000102030405060708090a0b0c0d0e0f");
  // Four blocks of 16 bytes, so chaining from one block to the next is tested as well as the use
  // of the IV on the first.
  const auto plain = hex_bytes(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
      "f69f2445df4f9b17ad2b417be66c3710");
  const std::string expected =
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461"
      "b2eb05e2c39be9fcda6c19078c6a9d1b";
  // One spare byte past the end shows that nothing beyond the input length is written.
  std::vector<uint8_t> out(plain.size() + 1, 0xee);
  ASSERT_EQ(cipher(nullptr, kModeEncrypt, key.data(), 32, iv.data(), plain.data(), int(plain.size()),
                   out.data()),
            kOk);
  EXPECT_EQ(out.back(), 0xee);
  // The marker has to go before decryption: 65 bytes is not a multiple of 16 and would be refused.
  out.pop_back();
  EXPECT_EQ(base::to_hex(out), expected);
  // Guards against a decrypt that advances the caller's IV in place. An IV changed by the encrypt
  // call above would surface as a wrong first block in back.
  const auto iv_before = iv;
  std::vector<uint8_t> back(plain.size());
  ASSERT_EQ(cipher(nullptr, kModeDecrypt, key.data(), 32, iv.data(), out.data(), int(out.size()),
                   back.data()),
            kOk);
  EXPECT_EQ(back, plain);
  EXPECT_EQ(iv, iv_before);
}

TEST(CryptoProviderCipher, Refusals) {
  const base::Bytes key(32, 1), iv(16, 2), in(32, 3);
  struct Refusal {
    const char* name;
    int mode;
    const uint8_t* key;
    int key_len;
    const uint8_t* iv;
    const uint8_t* in;
    int in_len;
    bool null_out;
  };
  // A 16-byte key is valid for AES-128, but this provider takes only 32 bytes. The length 17
  // breaks the block rule, while -16 is a multiple of 16 and can be refused only for its sign.
  const std::vector<Refusal> refusals = {
      {"key length 16", kModeEncrypt, key.data(), 16, iv.data(), in.data(), 32, false},
      {"input length 17", kModeEncrypt, key.data(), 32, iv.data(), in.data(), 17, false},
      {"negative input length", kModeEncrypt, key.data(), 32, iv.data(), in.data(), -16, false},
      {"mode 2", 2, key.data(), 32, iv.data(), in.data(), 32, false},
      {"mode -1", -1, key.data(), 32, iv.data(), in.data(), 32, false},
      {"null key", kModeEncrypt, nullptr, 32, iv.data(), in.data(), 32, false},
      {"null iv", kModeEncrypt, key.data(), 32, nullptr, in.data(), 32, false},
      {"null input", kModeDecrypt, key.data(), 32, iv.data(), nullptr, 32, false},
      {"null output", kModeDecrypt, key.data(), 32, iv.data(), in.data(), 32, true},
  };
  for (const auto& r : refusals) {
    // Longer than the 32-byte input, so a write past the expected end would show as well.
    std::vector<uint8_t> out(48, 0x5a);
    EXPECT_EQ(cipher(nullptr, r.mode, r.key, r.key_len, r.iv, r.in, r.in_len,
                     r.null_out ? nullptr : out.data()),
              kError)
        << r.name;
    EXPECT_EQ(out, std::vector<uint8_t>(48, 0x5a)) << r.name;
  }
  std::vector<uint8_t> out(16, 0x5a);
  // Zero bytes is a whole number of blocks, so the call succeeds and writes nothing; a cipher with
  // padding would write a full block here.
  EXPECT_EQ(cipher(nullptr, kModeEncrypt, key.data(), 32, iv.data(), in.data(), 0, out.data()), kOk);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0x5a));
}

// Databases written through the registered provider.
class CryptoProviderDatabase : public ::testing::Test {
 protected:
  // Runs before each test, so register_once has to succeed when called again in the same process.
  // A failure here is fatal and the test body is skipped.
  void SetUp() override { ASSERT_TRUE(register_once().ok()); }
  sorv_test::TempDir dir_;
};

TEST_F(CryptoProviderDatabase, PragmaNamesOurProvider) {
  const auto key = key_of(0x11);
  // SQLCipher drops its provider when its last keyed database closes; ours
  // must still serve every database opened after that.
  for (const char* name : {"first.db", "second.db"}) {
    // Declared inside the loop, so the first database object is destroyed before the second is
    // opened, which brings about the case described above.
    RawDb db(dir_ / name, &key);
    ASSERT_EQ(db.exec("CREATE TABLE t(a);"), SQLITE_OK);
    EXPECT_EQ(db.column("PRAGMA cipher_provider;"), std::vector<std::string>{kProviderName}) << name;
  }
  RawDb db(dir_ / "p.db", &key);
  EXPECT_EQ(db.column("PRAGMA cipher_provider;"), std::vector<std::string>{kProviderName});
  EXPECT_EQ(db.column("PRAGMA cipher_provider_version;"), std::vector<std::string>{kProviderVersion});
  EXPECT_EQ(db.column("PRAGMA cipher;"), std::vector<std::string>{"aes-256-cbc"});
  EXPECT_EQ(db.column("PRAGMA cipher_fips_status;"), std::vector<std::string>{"0"});
}

TEST_F(CryptoProviderDatabase, InteroperatesWithTheCommandLineTool) {
  const auto key = key_of(0x3c);
  // Ours writes, the tool reads.
  {
    RawDb db(dir_ / "ours.db", &key);
    ASSERT_EQ(db.exec("CREATE TABLE t(a TEXT); INSERT INTO t VALUES ('written by us');"), SQLITE_OK);
    // Without this check the test could pass on another provider and say nothing about ours.
    EXPECT_EQ(db.column("PRAGMA cipher_provider;"), std::vector<std::string>{kProviderName});
  }
  auto read = run_tool("sqlcipher", {"-batch", (dir_ / "ours.db").string()},
                       raw_key_pragma(key) + "\nSELECT a FROM t;\n");
  EXPECT_EQ(read.exit_code, 0) << read.out;
  EXPECT_NE(read.out.find("written by us"), std::string::npos) << read.out;

  // The tool writes, ours reads.
  auto write = run_tool("sqlcipher", {"-batch", (dir_ / "tool.db").string()},
                        raw_key_pragma(key) +
                            "\nCREATE TABLE t(a TEXT); INSERT INTO t VALUES ('written by the tool');\n");
  ASSERT_EQ(write.exit_code, 0) << write.out;
  RawDb db(dir_ / "tool.db", &key);
  EXPECT_EQ(db.column("SELECT a FROM t;"), std::vector<std::string>{"written by the tool"});
  EXPECT_EQ(db.column("PRAGMA cipher_provider;"), std::vector<std::string>{kProviderName});
}

TEST_F(CryptoProviderDatabase, FlippedByteOnPageTwoFailsTheRead) {
  const auto key = key_of(0x42);
  const auto path = dir_ / "flip.db";
  {
    RawDb db(path, &key);
    ASSERT_EQ(db.exec("CREATE TABLE t(a TEXT); INSERT INTO t VALUES ('secret row');"), SQLITE_OK);
    // Pins the table to page 2, which with 4096-byte pages spans offsets 4096 to 8191; the byte
    // changed below, at 4296, lies inside it.
    ASSERT_EQ(db.scalar("SELECT rootpage FROM sqlite_master WHERE name = 't';"), 2);
  }
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(4096 + 200);
    char c = 0;
    f.read(&c, 1);
    // Flipping one bit changes the byte whatever it held, which writing a fixed value could not
    // promise.
    c = static_cast<char>(c ^ 0x01);
    // The read moved the position on by one, and a file stream needs a reposition between a read
    // and a write.
    f.seekp(4096 + 200);
    f.write(&c, 1);
  }
  RawDb db(path, &key);
  // Page 1 still reads; page 2 must fail, never return altered rows.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master;"), 1);
  bool failed = false;
  try {
    auto rows = db.column("SELECT a FROM t;");
    // Reached only when column returns instead of throwing; failed then stays false and the check
    // after the block fails too.
    ADD_FAILURE() << "read returned " << rows.size() << " rows";
  } catch (const std::exception&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
}

}  // namespace
