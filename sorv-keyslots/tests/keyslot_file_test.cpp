/*
 * Pins the key-slot file's CBOR byte layout and checks what its reader accepts and refuses. The
 * writer tests build a KeySlotFile in memory, encode it with to_cbor and compare sizes, offsets
 * and hex, or read it back with from_cbor. The reader tests assemble raw CBOR by hand from small
 * helpers, because the writer cannot produce the unusual or broken forms they need. slot_aad is
 * checked apart, for its layout and for changing with each input varied here. A deliberate format
 * change has to update the offsets, the sizes and the hand-built inputs together.
 */
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "sorv-keyslots/errors.hpp"
#include "base/hex.hpp"
#include "sorv-keyslots/keyslot_file.hpp"

using namespace keyslots;
using base::Bytes;

namespace {

// Fills an array with consecutive byte values starting at from, so a shifted, cut or swapped field
// shows up in a comparison. The cast makes values wrap past 0xff.
template <size_t N>
std::array<uint8_t, N> seq(uint8_t from) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(from + i);
  return a;
}

// The fields take adjoining value ranges: master id 0x00 to 0x0f, salt 0x10 to 0x1f, nonce 0x20 to
// 0x37 and wrapped key 0x38 to 0x67. No byte value occurs in two fields, so a byte seen in the
// output tells which field it came from. The layout and associated-data tests both rely on these
// lengths.
KeySlotFile recovery_file() {
  KeySlotFile f;
  f.master_id = seq<16>(0x00);
  Slot s;
  s.id = 1;
  s.kind.v = SlotKind::Recovery{seq<16>(0x10)};
  s.nonce = seq<24>(0x20);
  auto w = seq<48>(0x38);
  s.wrapped.assign(w.begin(), w.end());
  f.slots.push_back(s);
  return f;
}

// The result is dereferenced without a check, so pass only well-formed hex literals.
Bytes hx(const std::string& s) { return *base::from_hex(s); }

// CBOR building helpers for hand-written reader inputs.
Bytes text(const std::string& s) {
  Bytes out;
  // CBOR puts a length below 24 into the head byte itself: "id" becomes 62 69 64. From 24 on, the
  // length takes a byte of its own after 0x78, so this helper is limited to strings of 255 bytes.
  if (s.size() < 24) out.push_back(static_cast<uint8_t>(0x60 + s.size()));
  else { out.push_back(0x78); out.push_back(static_cast<uint8_t>(s.size())); }
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
Bytes bstr(size_t n, uint8_t fill) {
  Bytes out;
  // Same length rule as for text, with the byte string heads: 16 bytes start with 50, 24 bytes
  // with 58 18 and 48 bytes with 58 30. One length byte limits n to 255.
  if (n < 24) out.push_back(static_cast<uint8_t>(0x40 + n));
  else { out.push_back(0x58); out.push_back(static_cast<uint8_t>(n)); }
  out.insert(out.end(), n, fill);
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(KeySlotFileFormat, RecoverySlotFileLayout) {
  KeySlotFile f = recovery_file();
  Bytes bytes = *f.to_cbor();
  // An assertion rather than an expectation, since the fixed indexes below would run past the end
  // of a shorter result.
  ASSERT_EQ(bytes.size(), 176u);
  // The head adds up to 45 bytes: map head 1, "version" 8, its value 1, "master_id" 10, the id
  // with its head 17, "slots" 6, the array head 81 and the bf that opens the slot. The outer map
  // has a definite length while each slot is an indefinite map.
  EXPECT_EQ(base::to_hex(Bytes(bytes.begin(), bytes.begin() + 45)),
            "a36776657273696f6e01696d61737465725f696450000102030405060708090a0b0c0d0e0f65736c6f747381bf");
  // These 24 bytes run from the "id" key to the head of the salt, whose 16 bytes then fill 69 to
  // 84.
  EXPECT_EQ(base::to_hex(Bytes(bytes.begin() + 45, bytes.begin() + 69)),
            "62696401646b696e64687265636f766572796473616c7450");
  // The "nonce" key starts at 85, and its value has the head 58 18 at 91 and 24 bytes up to 116.
  // The "wrapped" key starts at 117, with the head 58 30 at 125 and 48 bytes up to 174. The ff at
  // 175 closes the slot map; the outer map needs no end byte.
  EXPECT_EQ(bytes[85], 0x65);
  EXPECT_EQ(bytes[91], 0x58);
  EXPECT_EQ(bytes[92], 0x18);
  EXPECT_EQ(bytes[117], 0x67);
  EXPECT_EQ(bytes[125], 0x58);
  EXPECT_EQ(bytes[126], 0x30);
  EXPECT_EQ(bytes[175], 0xff);

  // A second slot of the same shape: array of 2, 308 bytes.
  Slot second = f.slots[0];
  second.id = 2;
  f.slots.push_back(second);
  Bytes two = *f.to_cbor();
  // One slot takes 176 - 44 = 132 bytes, so two give 44 + 264 = 308. Byte 43 is the array head,
  // which counts the slots.
  EXPECT_EQ(two.size(), 308u);
  EXPECT_EQ(two[43], 0x82);
}

TEST(KeySlotFileFormat, EmptyFileIs44BytesEndingInEmptyArray) {
  KeySlotFile f;
  f.master_id = seq<16>(0);
  Bytes bytes = *f.to_cbor();
  // The same 43 bytes of head as in a file with slots, followed by the array head 80 for zero
  // elements. No slots at all is a valid file, which the reader has to accept.
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(bytes.back(), 0x80);
  auto back = KeySlotFile::from_cbor(bytes);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(back->slots.empty());
  EXPECT_EQ(back->master_id, f.master_id);
}

TEST(KeySlotFileFormat, EveryKindRoundTrips) {
  KeySlotFile f;
  f.master_id = seq<16>(0x80);
  std::vector<SlotKind> kinds = {
      SlotKind{SlotKind::Keystore{"Quorin", "keyslots/00112233445566778899aabbccddeeff"}},
      SlotKind{SlotKind::Passphrase{Argon2Params{65536, 3, 4}, seq<16>(1)}},
      SlotKind{SlotKind::Recovery{seq<16>(2)}},
      SlotKind{SlotKind::File{"/home/u/.local/share/Quorin/keyslots.key"}},
      SlotKind{SlotKind::External{seq<16>(3)}},
  };
  uint32_t id = 1;
  for (const auto& k : kinds) {
    Slot s;
    s.id = id++;
    s.kind = k;
    // id has already moved on, so slot 1 gets a nonce starting at 2 and a wrapped key full of 2s.
    // Each slot thus differs from the others in every field, and slots read back in the wrong
    // order would fail the comparison.
    s.nonce = seq<24>(static_cast<uint8_t>(id));
    s.wrapped = Bytes(48, static_cast<uint8_t>(id));
    f.slots.push_back(s);
  }
  auto back = KeySlotFile::from_cbor(*f.to_cbor());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->slots, f.slots);
  // The version is never set in this test, so this also checks that the default survives the round
  // trip.
  EXPECT_EQ(back->version, 1u);
}

TEST(KeySlotFileFormat, AssociatedDataLayoutAndSensitivity) {
  KeySlotFile f = recovery_file();
  Bytes aad = *slot_aad(f, 1, f.slots[0].kind);
  // 83 bytes: the opening bf, "version" and its value up to 9, "master_id" and its value up to 36,
  // "slot_id" and its value up to 45, "kind" and "recovery" up to 59, "salt" and its value up to
  // 81, then ff. The key here is "slot_id", whereas a slot in the file uses "id".
  ASSERT_EQ(aad.size(), 83u);
  EXPECT_EQ(aad[0], 0xbf);
  EXPECT_EQ(aad[1], 0x67);   // "version"
  EXPECT_EQ(aad[10], 0x69);  // "master_id"
  EXPECT_EQ(aad[37], 0x67);  // "slot_id"
  EXPECT_EQ(aad[46], 0x64);  // "kind"
  EXPECT_EQ(aad[60], 0x64);  // "salt"
  EXPECT_EQ(aad[82], 0xff);
  // Equal inputs must give equal bytes, because authenticated decryption only succeeds with
  // exactly the associated data used for encryption.
  EXPECT_EQ(aad, *slot_aad(f, 1, f.slots[0].kind));

  // Each variant departs from the base call in one respect: slot id, salt, kind with the same
  // salt, a kind with parameters, or one bit of the master id. If one of them matched the base, a
  // wrapped key could be moved to that other setting without being noticed.
  std::vector<Bytes> variants;
  variants.push_back(*slot_aad(f, 2, f.slots[0].kind));
  variants.push_back(*slot_aad(f, 1, SlotKind{SlotKind::Recovery{seq<16>(0x11)}}));
  variants.push_back(*slot_aad(f, 1, SlotKind{SlotKind::External{seq<16>(0x10)}}));
  variants.push_back(*slot_aad(f, 1, SlotKind{SlotKind::Passphrase{Argon2Params{1, 2, 3}, seq<16>(0x10)}}));
  KeySlotFile other = f;
  other.master_id[0] ^= 1;
  variants.push_back(*slot_aad(other, 1, f.slots[0].kind));
  for (const auto& v : variants) EXPECT_NE(v, aad);
  EXPECT_NE(*slot_aad(f, 1, SlotKind{SlotKind::Keystore{"a", "b"}}), *slot_aad(f, 1, SlotKind{SlotKind::Keystore{"a", "c"}}));
  EXPECT_NE(*slot_aad(f, 1, SlotKind{SlotKind::File{"/a"}}), *slot_aad(f, 1, SlotKind{SlotKind::File{"/b"}}));
}

// The reader's leniencies: other spellings of the same file read the same.
TEST(KeySlotFileReader, AcceptsOtherSpellings) {
  const Bytes master_id = bstr(16, 0x01);
  // Bare key and value pairs without a map head, so that a case can wrap them as a definite map
  // (a5) or an indefinite one (bf to ff). The a5 case counts these five pairs, so adding a field
  // here means changing that head too.
  const Bytes slot_body = cat({text("id"), hx("01"), text("kind"), text("recovery"), text("salt"), bstr(16, 2),
                               text("nonce"), bstr(24, 3), text("wrapped"), bstr(48, 4)});
  // The map head is chosen by whether extra is empty, so extra must hold exactly one key with its
  // value; the head a4 would not fit two.
  auto file_with = [&](const Bytes& version, const Bytes& mid, const Bytes& slots_array, const Bytes& extra = {}) {
    return cat({hx(extra.empty() ? "a3" : "a4"), text("version"), version, text("master_id"), mid, text("slots"),
                slots_array, extra});
  };
  const Bytes slot_indef = cat({hx("bf"), slot_body, hx("ff")});
  const Bytes plain = file_with(hx("01"), master_id, cat({hx("81"), slot_indef}));

  // Head 90 is an array of 16 elements, and each 01 is the integer 1. The result must therefore
  // equal the byte string of sixteen 0x01 bytes used elsewhere.
  Bytes mid_array = {0x90};
  for (int i = 0; i < 16; ++i) mid_array.push_back(0x01);
  // An indefinite byte string in two chunks, 20 + 28 = 48 bytes, which the reader has to join
  // before the length can be right.
  Bytes wrapped_indef = cat({hx("5f"), bstr(20, 4), bstr(28, 4), hx("ff")});

  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each entry spells the content of plain differently. Unknown keys are skipped with their whole
  // value, even a nested map. The tagged case puts tags on the document, on values, on the key
  // "slots" and on the slot map, but not inside the slot, where a tagged kind is refused by the
  // test below.
  std::vector<Case> cases = {
      {"writer form", plain},
      {"version as 4-byte integer", file_with(hx("1a00000001"), master_id, cat({hx("81"), slot_indef}))},
      {"master id as integer array", file_with(hx("01"), mid_array, cat({hx("81"), slot_indef}))},
      {"definite slot map", file_with(hx("01"), master_id, cat({hx("81a5"), slot_body}))},
      {"indefinite slots array", file_with(hx("01"), master_id, cat({hx("9f"), slot_indef, hx("ff")}))},
      {"indefinite outer map",
       cat({hx("bf"), text("version"), hx("01"), text("master_id"), master_id, text("slots"), hx("81"), slot_indef,
            hx("ff")})},
      {"keys in another order",
       cat({hx("a3"), text("slots"), hx("81"), slot_indef, text("master_id"), master_id, text("version"), hx("01")})},
      {"extra top-level key with nested map", file_with(hx("01"), master_id, cat({hx("81"), slot_indef}),
                                                        cat({text("extra"), hx("a1"), text("x"), hx("a0")}))},
      {"extra key in slot",
       file_with(hx("01"), master_id, cat({hx("81bf"), text("note"), text("hi"), slot_body, hx("ff")}))},
      {"slot keys reordered",
       file_with(hx("01"), master_id,
                 cat({hx("81bf"), text("wrapped"), bstr(48, 4), text("salt"), bstr(16, 2), text("nonce"), bstr(24, 3),
                      text("kind"), text("recovery"), text("id"), hx("01"), hx("ff")}))},
      {"kind as index 2",
       file_with(hx("01"), master_id,
                 cat({hx("81bf"), text("id"), hx("01"), text("kind"), hx("02"), text("salt"), bstr(16, 2),
                      text("nonce"), bstr(24, 3), text("wrapped"), bstr(48, 4), hx("ff")}))},
      {"wrapped of indefinite length",
       file_with(hx("01"), master_id,
                 cat({hx("81bf"), text("id"), hx("01"), text("kind"), text("recovery"), text("salt"), bstr(16, 2),
                      text("nonce"), bstr(24, 3), text("wrapped"), wrapped_indef, hx("ff")}))},
      {"tags skipped", cat({hx("d818a3"), text("version"), hx("c101"), text("master_id"), hx("d840"), master_id,
                            hx("d9d9f7"), text("slots"), hx("c481"), hx("c5"), slot_indef})},
  };
  auto expected = KeySlotFile::from_cbor(plain);
  ASSERT_TRUE(expected.ok()) << expected.error().text();
  for (const auto& c : cases) {
    auto r = KeySlotFile::from_cbor(c.bytes);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->slots, expected->slots) << c.name;
    EXPECT_EQ(r->master_id, expected->master_id) << c.name;
  }

  // params as an array of three integers reads like the map form.
  auto params_file = [&](const Bytes& params) {
    return file_with(hx("01"), master_id,
                     cat({hx("81bf"), text("id"), hx("01"), text("kind"), text("passphrase"), text("params"), params,
                          text("salt"), bstr(16, 2), text("nonce"), bstr(24, 3), text("wrapped"), bstr(48, 4),
                          hx("ff")}));
  };
  // The bytes 19 04 00 encode 1024. The array form carries no names, so its order is fixed as
  // m_cost, t_cost, p_cost: 83 19 04 00 03 01 reads as 1024, 3, 1.
  auto as_map = KeySlotFile::from_cbor(params_file(
      cat({hx("a3"), text("m_cost"), hx("190400"), text("t_cost"), hx("03"), text("p_cost"), hx("01")})));
  auto as_array = KeySlotFile::from_cbor(params_file(hx("831904000301")));
  ASSERT_TRUE(as_map.ok()) << as_map.error().text();
  ASSERT_TRUE(as_array.ok()) << as_array.error().text();
  EXPECT_EQ(as_map->slots, as_array->slots);
  auto* p = std::get_if<SlotKind::Passphrase>(&as_array->slots[0].kind.v);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->params, (Argon2Params{1024, 3, 1}));
  // An array of only two integers is refused; the missing third parameter does not get a default.
  auto two = KeySlotFile::from_cbor(params_file(hx("82190400" "03")));
  ASSERT_FALSE(two.ok());
}

// The reader's refusals, each with the text the user sees.
TEST(KeySlotFileReader, RefusesMalformedFiles) {
  const Bytes master_id = bstr(16, 0x01);
  auto slot = [](const Bytes& fields) { return cat({hx("81bf"), fields, hx("ff")}); };
  // The id pair must stay first: the "slot missing id" case drops it by cutting the first 4 bytes,
  // 62 69 64 01.
  const Bytes good_fields = cat({text("id"), hx("01"), text("kind"), text("recovery"), text("salt"), bstr(16, 2),
                                 text("nonce"), bstr(24, 3), text("wrapped"), bstr(48, 4)});
  auto file = [&](const Bytes& version, const Bytes& mid, const Bytes& slots) {
    return cat({hx("a3"), text("version"), version, text("master_id"), mid, text("slots"), slots});
  };
  auto with_kind = [&](const Bytes& kind_value) {
    return file(hx("01"), master_id,
                slot(cat({text("id"), hx("01"), text("kind"), kind_value, text("salt"), bstr(16, 2), text("nonce"),
                          bstr(24, 3), text("wrapped"), bstr(48, 4)})));
  };
  // This has the 176-byte layout of a one-slot recovery file, so the case cut at 100 bytes ends
  // inside the nonce, which spans 93 to 116.
  Bytes good = file(hx("01"), master_id, slot(good_fields));

  struct Case {
    const char* name;
    Bytes bytes;
    std::string expect;  // substring of the error text
    KeySlotErrorKind kind = KeySlotErrorKind::Invalid;
  };
  // Most cases spoil one thing, so the expected text shows which check fired. The 64-bit version
  // is 2^32 + 1, whose low half is 1 and would pass if it were truncated. 19 01 00 is 256, one
  // more than a byte holds, and 20 is -1. A file with version 2 and a short master id must report
  // the master id: the version is judged only once the fields have been read. Kinds are numbered
  // from 0, so index 5 is just past the fifth kind.
  std::vector<Case> cases = {
      {"empty input", {}, "key-slot file is not valid: "},
      {"cut short", Bytes(good.begin(), good.begin() + 100), "key-slot file is not valid: "},
      {"not a map", hx("80"), "key-slot file is not valid: "},
      {"missing version", cat({hx("a2"), text("master_id"), master_id, text("slots"), hx("80")}), "`version`"},
      {"missing master_id", cat({hx("a2"), text("version"), hx("01"), text("slots"), hx("80")}), "`master_id`"},
      {"missing slots", cat({hx("a2"), text("version"), hx("01"), text("master_id"), master_id}), "`slots`"},
      {"duplicate version",
       cat({hx("a4"), text("version"), hx("01"), text("version"), hx("01"), text("master_id"), master_id,
            text("slots"), hx("80")}),
       "duplicate field `version`"},
      {"negative version", file(hx("20"), master_id, hx("80")), "`version`"},
      {"version over 32 bits", file(hx("1b0000000100000001"), master_id, hx("80")), "`version`"},
      {"master id of 15 bytes", file(hx("01"), bstr(15, 1), hx("80")), "`master_id`"},
      {"master id array element over 255", file(hx("01"), cat({hx("90"), Bytes(15, 1), hx("190100")}), hx("80")),
       "`master_id`"},
      {"version 2", file(hx("02"), master_id, hx("80")), "unsupported key-slot file version 2",
       KeySlotErrorKind::UnsupportedVersion},
      {"version 2 and malformed", file(hx("02"), bstr(15, 1), hx("80")), "`master_id`"},
      {"slot missing id", file(hx("01"), master_id, slot(Bytes(good_fields.begin() + 4, good_fields.end()))),
       "missing field `id`"},
      {"slot with repeated nonce", file(hx("01"), master_id, slot(cat({good_fields, text("nonce"), bstr(24, 3)}))),
       "duplicate field `nonce`"},
      {"nonce of 23 bytes",
       file(hx("01"), master_id,
            slot(cat({text("id"), hx("01"), text("kind"), text("recovery"), text("salt"), bstr(16, 2), text("nonce"),
                      bstr(23, 3), text("wrapped"), bstr(48, 4)}))),
       "`nonce`"},
      {"missing kind",
       file(hx("01"), master_id,
            slot(cat({text("id"), hx("01"), text("salt"), bstr(16, 2), text("nonce"), bstr(24, 3), text("wrapped"),
                      bstr(48, 4)}))),
       "missing field `kind`"},
      {"kind index 5", with_kind(hx("05")), "5"},
      {"kind with capital", with_kind(text("Recovery")), "unknown variant `Recovery`"},
      {"kind of another type", with_kind(hx("f5")), "`kind`"},
      {"repeated kind", file(hx("01"), master_id, slot(cat({good_fields, text("kind"), text("recovery")}))),
       "duplicate field `kind`"},
      {"missing salt",
       file(hx("01"), master_id,
            slot(cat({text("id"), hx("01"), text("kind"), text("recovery"), text("nonce"), bstr(24, 3),
                      text("wrapped"), bstr(48, 4)}))),
       "missing field `salt`"},
      {"tagged set-aside value",
       file(hx("01"), master_id,
            slot(cat({text("id"), hx("01"), text("kind"), hx("c1"), text("recovery"), text("salt"), bstr(16, 2),
                      text("nonce"), bstr(24, 3), text("wrapped"), bstr(48, 4)}))),
       "tag"},
      {"file path not UTF-8",
       file(hx("01"), master_id,
            slot(cat({text("id"), hx("01"), text("kind"), text("file"), text("path"), hx("42c328"), text("nonce"),
                      bstr(24, 3), text("wrapped"), bstr(48, 4)}))),
       "`path`"},
      {"integer key", cat({hx("a1"), hx("01"), hx("01")}), "key"},
      {"trailing bytes", cat({good, hx("ffff00")}), "key-slot file is not valid: 3 trailing bytes after its end"},
      {"a second file after the first", cat({good, good}), "trailing bytes after its end"},
  };
  for (const auto& c : cases) {
    auto r = KeySlotFile::from_cbor(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().text().find(c.expect), std::string::npos) << c.name << ": " << r.error().text();
    EXPECT_TRUE(r.error().is(c.kind)) << c.name << ": " << r.error().text();
    // An unsupported version has its own wording, so the common prefix is only required of Invalid
    // errors. rfind with position 0 matches at the start of the text alone.
    if (c.kind == KeySlotErrorKind::Invalid) {
      EXPECT_EQ(r.error().text().rfind("key-slot file is not valid: ", 0), 0u) << c.name;
    }
  }
}

// Damaged files never crash the reader: every prefix and single-byte change
// of a file with every kind either reads or is refused.
TEST(KeySlotFileReader, SurvivesDamage) {
  KeySlotFile f;
  f.master_id = seq<16>(0x80);
  std::vector<SlotKind> kinds = {
      SlotKind{SlotKind::Keystore{"Quorin", "keyslots/00"}}, SlotKind{SlotKind::Passphrase{Argon2Params{1, 2, 3}, seq<16>(1)}},
      SlotKind{SlotKind::Recovery{seq<16>(2)}}, SlotKind{SlotKind::File{"/k"}}, SlotKind{SlotKind::External{seq<16>(3)}}};
  uint32_t id = 1;
  for (const auto& k : kinds) f.slots.push_back(Slot{id++, k, seq<24>(0), Bytes(48, 1)});
  Bytes good = *f.to_cbor();
  // The loop stops short of the full size, so each input is a true prefix, starting with the empty
  // one, and all must be refused.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(KeySlotFile::from_cbor(Bytes(good.begin(), good.begin() + static_cast<long>(n))).ok()) << n;
  for (size_t i = 0; i < good.size(); ++i) {
    // The values are chosen for their meaning as CBOR heads: 00 is the integer 0, ff a break, 9f
    // an open-ended array and 1b an integer with eight more bytes. Flipping 0x20 changes the
    // lowest bit of the major type, turning text head 62 into byte string head 42.
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0xff}, uint8_t{0x9f}, uint8_t{0x1b}, static_cast<uint8_t>(good[i] ^ 0x20)}) {
      Bytes bad = good;
      bad[i] = v;
      auto r = KeySlotFile::from_cbor(bad);
      // Success is allowed here, since a changed nonce or wrapped byte still makes a well-formed
      // file. Only a refusal has something to check, its text.
      if (!r.ok()) {
        EXPECT_FALSE(r.error().text().empty());
      }
    }
  }
}
