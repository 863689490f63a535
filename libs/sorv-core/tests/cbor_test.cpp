/*
 * Checks the CBOR writer and reader by exact bytes and by reading back what was written. A writer
 * is initialised on a caller's buffer, given one root, filled, and closed by finish, which returns
 * the length or 0 after an error. The reader tests look items up by dotted path or array index and
 * then take values or pointers from the CborValue they get. Much of the checking is on failure:
 * which errors stick to a writer or reader, and which calls are merely refused.
 */
#include <gtest/gtest.h>

#include "cbor_helpers.h"
#include "test_util.h"

using sorvtest::Bytes;

// The map is written with indefinite length: BF opens it and finish adds the FF. With 8 bytes for
// the key and 3 for the value that makes 1 + 8 + 3 + 1 = 13.
TEST(CborWriter, MapWithOneTextEntry) {
  uint8_t buf[64];
  sorv_cbor_writer w;
  ASSERT_EQ(sorv_cbor_writer_init_map(&w, buf, sizeof buf), 0);
  ASSERT_EQ(sorv_cbor_writer_put_text(&w, "version", "v1"), 0);
  size_t n = sorv_cbor_writer_finish(&w);
  const Bytes want = {0xBF, 0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x62, 'v', '1', 0xFF};
  ASSERT_EQ(n, want.size());
  EXPECT_EQ(Bytes(buf, buf + n), want);
  // After finish no container is open any more, and the level is back at -1, below that of the
  // root.
  EXPECT_EQ(w.level, -1);
}

TEST(CborWriter, BufferOneByteShortPoisonsTheWriter) {
  uint8_t buf[12];  // the document above needs 13
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  // The map's head and the entry fill the 12 bytes exactly, so this call still succeeds. Only the
  // closing break finds no room, which is why the result of finish has to be checked as well.
  EXPECT_EQ(sorv_cbor_writer_put_text(&w, "version", "v1"), 0);
  EXPECT_EQ(sorv_cbor_writer_finish(&w), 0u);

  sorv_cbor_writer w2;
  uint8_t small[4];
  sorv_cbor_writer_init_map(&w2, small, sizeof small);
  EXPECT_EQ(sorv_cbor_writer_put_text(&w2, "version", "v1"), -1);
  // The entry takes 3 bytes and by itself would fit behind the map's first byte. It fails because
  // the earlier error sticks, as it does for the calls that follow.
  EXPECT_EQ(sorv_cbor_writer_put_int(&w2, "a", 1), -1);
  EXPECT_EQ(sorv_cbor_writer_begin_map(&w2, "m"), -1);
  EXPECT_EQ(sorv_cbor_writer_finish(&w2), 0u);
}

TEST(CborWriter, SixteenthNestedLevelFails) {
  // Large enough that space plays no part: the root takes 1 byte and each nested map 3 (key head,
  // 'k', BF), so fifteen levels need 46. The failure below comes from the depth alone.
  std::vector<uint8_t> buf(256);
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf.data(), buf.size());
  // The root map does not count here: fifteen maps fit inside it, and the sixteenth is refused.
  for (int level = 1; level <= 15; level++) ASSERT_EQ(sorv_cbor_writer_begin_map(&w, "k"), 0) << level;
  EXPECT_EQ(sorv_cbor_writer_begin_map(&w, "k"), -1);
  EXPECT_EQ(w.error, -1);
  EXPECT_EQ(sorv_cbor_writer_put_int(&w, "a", 1), -1);
  EXPECT_EQ(sorv_cbor_writer_finish(&w), 0u);

  // Fifteen levels close cleanly and read back.
  sorv_cbor_writer ok;
  sorv_cbor_writer_init_map(&ok, buf.data(), buf.size());
  for (int level = 1; level <= 15; level++) sorv_cbor_writer_begin_map(&ok, "k");
  sorv_cbor_writer_put_int(&ok, "x", 7);
  // Finish closes the fifteen open maps and the root by itself; no call to end is needed before
  // it.
  size_t n = sorv_cbor_writer_finish(&ok);
  ASSERT_GT(n, 0u);
  sorv_cbor_reader r;
  CborValue v;
  ASSERT_EQ(sorv_cbor_reader_find(&r, buf.data(), n, "k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.x", &v), 0);
  int32_t x = 0;
  ASSERT_EQ(sorv_cbor_value_get_int(&v, &x), 0);
  EXPECT_EQ(x, 7);
}

TEST(CborWriter, RootFormsArraysAndMisuse) {
  uint8_t buf[64];
  sorv_cbor_writer w;
  // The lambdas below capture nothing, so they convert to plain function pointers.
  struct Case {
    int (*write)(sorv_cbor_writer*);
    Bytes want;
  };
  const std::vector<Case> roots = {
      {[](sorv_cbor_writer* w) { return sorv_cbor_writer_root_text(w, "ok"); }, {0x62, 'o', 'k'}},
      {[](sorv_cbor_writer* w) { return sorv_cbor_writer_root_bool(w, 0); }, {0xF4}},
      {[](sorv_cbor_writer* w) { return sorv_cbor_writer_root_bool(w, 1); }, {0xF5}},
      {[](sorv_cbor_writer* w) { return sorv_cbor_writer_root_null(w); }, {0xF6}},
  };
  for (const auto& c : roots) {
    // Starts the same writer and buffer afresh for each row, as a writer takes only one root.
    // These roots are single items, so finish adds no break to them.
    sorv_cbor_writer_init(&w, buf, sizeof buf);
    ASSERT_EQ(c.write(&w), 0);
    size_t n = sorv_cbor_writer_finish(&w);
    EXPECT_EQ(Bytes(buf, buf + n), c.want);
  }

  // An array of a map item and raw items; put_* inside a map only.
  sorv_cbor_writer_init(&w, buf, sizeof buf);
  ASSERT_EQ(sorv_cbor_writer_root_array(&w), 0);
  EXPECT_EQ(sorv_cbor_writer_root_map(&w), -1);  // root already open
  ASSERT_EQ(sorv_cbor_writer_add_text(&w, "a"), 0);
  const uint8_t raw[] = {0x01};
  ASSERT_EQ(sorv_cbor_writer_add_raw(&w, raw, 1), 0);
  ASSERT_EQ(sorv_cbor_writer_begin_map_item(&w), 0);
  EXPECT_EQ(sorv_cbor_writer_end(&w), 0);
  // Together with the second root above, this shows calls that are refused without poisoning the
  // writer: they return -1, yet w.error stays 0 and the array can still be finished.
  EXPECT_EQ(sorv_cbor_writer_end(&w), -1);  // the root is closed by finish
  EXPECT_EQ(w.error, 0);
  size_t n = sorv_cbor_writer_finish(&w);
  // 9F opens the array, 61 'a' is the text, 01 the raw item, BF FF the empty map, and the last FF
  // is the break from finish.
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x9F, 0x61, 'a', 0x01, 0xBF, 0xFF, 0xFF}));

  // A keyless map inside a map poisons the writer.
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  // Unlike the refused calls above, this one leaves an error behind, and finish then returns 0.
  EXPECT_EQ(sorv_cbor_writer_begin_map_item(&w), -1);
  EXPECT_EQ(sorv_cbor_writer_finish(&w), 0u);

  // 2^63 and above come out negative, as the signed encoder writes them.
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  // The bits of 2^63 read as a signed 64-bit number are the lowest negative one, so the value does
  // not survive the round trip as unsigned.
  sorv_cbor_writer_put_uint64(&w, "u", 0x8000000000000000ull);
  n = sorv_cbor_writer_finish(&w);
  sorv_cbor_reader r;
  CborValue v;
  ASSERT_EQ(sorv_cbor_reader_find(&r, buf, n, "u", &v), 0);
  int64_t big = 0;
  ASSERT_EQ(sorv_cbor_value_get_int64(&v, &big), 0);
  EXPECT_LT(big, 0);
}

TEST(CborReader, PathLookup) {
  // {hosts: [{transports: ["x"]}], name: "n"}
  Bytes doc = sorvtest::cbor_map([](sorv_cbor_writer& w) {
    // The three calls to end close the transports array, the host's map and the hosts array, in
    // that order. Only then is the root map current again, so that "name" can be written with a
    // key.
    sorv_cbor_writer_begin_array(&w, "hosts");
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_begin_array(&w, "transports");
    sorv_cbor_writer_add_text(&w, "x");
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_put_text(&w, "name", "n");
  });
  struct Case {
    const char* path;
    int result;
    int type;
  };
  // A number in the path picks an array element, counted from 0, and must consist of digits only.
  // An empty path gives the root, and a dot at the end changes nothing. A path that goes on below
  // a text value finds nothing.
  const std::vector<Case> cases = {
      {"hosts.0.transports.0", 0, CborTextStringType},
      {"hosts.0", 0, CborMapType},
      {"", 0, CborMapType},
      {"name.", 0, CborTextStringType},
      {"hosts.1", -1, 0},
      {"hosts.-1", -1, 0},
      {"hosts.0x", -1, 0},
      {"hosts.0.transports.1", -1, 0},
      {"name.more", -1, 0},
      {"missing", -1, 0},
  };
  for (const auto& c : cases) {
    sorv_cbor_reader r;
    CborValue v;
    int got = sorv_cbor_reader_find(&r, doc.data(), doc.size(), c.path, &v);
    EXPECT_EQ(got, c.result) << c.path;
    // The rows that fail carry 0 as a filler type, and v is not looked at for them.
    if (got == 0) {
      EXPECT_EQ(sorv_cbor_value_type(&v), c.type) << c.path;
    }
  }
  std::string x;
  ASSERT_TRUE(sorvtest::find_text(doc, "hosts.0.transports.0", &x));
  EXPECT_EQ(x, "x");

  std::string long_path(256, 'a');
  sorv_cbor_reader r;
  CborValue v;
  EXPECT_EQ(sorv_cbor_reader_find(&r, doc.data(), doc.size(), long_path.c_str(), &v), -1);
}

TEST(CborReader, RootsArrayItemsAndLengths) {
  sorv_cbor_reader r;
  CborValue v;
  const Bytes number = {0x01};
  // The reader wants a container as its root, so a lone integer is refused and the error is kept
  // in the reader.
  EXPECT_EQ(sorv_cbor_reader_init(&r, number.data(), number.size()), -1);
  EXPECT_EQ(r.error, -1);

  const Bytes arr = {0x83, 0x01, 0x62, 'h', 'i', 0x43, 1, 2, 3};  // [1, "hi", h'010203']
  ASSERT_EQ(sorv_cbor_reader_array_item(&r, arr.data(), arr.size(), 2, &v), 0);
  size_t len = 0;
  const uint8_t* p = sorv_cbor_value_bytes_ptr(&v, &len);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(len, 3u);
  // The pointer leads into the caller's own buffer, so that buffer must outlive its use. Offset 6
  // comes from the array head (1), the integer (1), the text (3) and the byte string's head (1).
  EXPECT_EQ(p, arr.data() + 6);
  EXPECT_EQ(sorv_cbor_reader_array_item(&r, arr.data(), arr.size(), 3, &v), -1);
  const Bytes map = {0xA1, 0x61, 'a', 0x01};
  EXPECT_EQ(sorv_cbor_reader_array_item(&r, map.data(), map.size(), 0, &v), -1);
  // An index past the end or a root that is no array gives -1 but leaves the reader without an
  // error.
  EXPECT_EQ(r.error, 0);

  // {a: 1} plus one byte: the first item is 4 bytes.
  Bytes extra = map;
  extra.push_back(0x00);
  EXPECT_EQ(sorv_cbor_encoded_length(extra.data(), extra.size()), 4u);
  // Three bytes hold the map's head and its key but not the value.
  EXPECT_EQ(sorv_cbor_encoded_length(map.data(), 3), 0u);  // truncated
  const Bytes two_items = {0x01, 0x02};
  EXPECT_EQ(sorv_cbor_encoded_length(two_items.data(), two_items.size()), 1u);
  const Bytes bad = {0xFF};
  EXPECT_EQ(sorv_cbor_encoded_length(bad.data(), bad.size()), 0u);

  // Indefinite-length byte strings have no contiguous contents.
  const Bytes indef = {0x81, 0x5F, 0x41, 0x01, 0xFF};
  ASSERT_EQ(sorv_cbor_reader_array_item(&r, indef.data(), indef.size(), 0, &v), 0);
  EXPECT_EQ(sorv_cbor_value_bytes_ptr(&v, &len), nullptr);
  EXPECT_EQ(sorv_cbor_value_get_bytes_length(&v, &len), -1);

  // A length that runs past the buffer's end is never handed out.
  const Bytes short_bytes = {0x82, 0x58, 0x20, 1, 2, 3, 0x63, 'a', 'b'};  // [h'..32 claimed..', "ab.."]
  // Finding the item needs only its head, so the lookup succeeds. The head claims 32 bytes where 6
  // are left, and it is the request for the pointer that notices.
  ASSERT_EQ(sorv_cbor_reader_array_item(&r, short_bytes.data(), short_bytes.size(), 0, &v), 0);
  EXPECT_EQ(sorv_cbor_value_bytes_ptr(&v, &len), nullptr);
  const Bytes short_text = {0x81, 0x78, 0x20, 'a', 'b'};
  ASSERT_EQ(sorv_cbor_reader_array_item(&r, short_text.data(), short_text.size(), 0, &v), 0);
  EXPECT_EQ(sorv_cbor_value_text_ptr(&v, &len), nullptr);

  // Long byte strings: the head is 2, 3 or 5 bytes.
  for (size_t n : {24u, 300u, 70000u}) {
    Bytes doc = sorvtest::cbor_map([&](sorv_cbor_writer& w) {
      Bytes data(n, 0xAB);
      sorv_cbor_writer_put_bytes(&w, "b", data.data(), data.size());
    }, n + 64);
    Bytes got;
    ASSERT_TRUE(sorvtest::find_bytes(doc, "b", &got)) << n;
    EXPECT_EQ(got, Bytes(n, 0xAB)) << n;
  }
}

// The head the app server writes before bytes it sends from pieces is the
// one the writer gives the same byte string.
TEST(CborWriter, ByteStringHeadIsTheWritersEncoding) {
  // Lengths on both sides of each step in the head's size: 23 fits into one byte, 24 and 255 take
  // two, 256 and 65535 three, 65536 and above five.
  for (uint64_t len : {0ull, 1ull, 23ull, 24ull, 255ull, 256ull, 65535ull, 65536ull, 4194304ull}) {
    SCOPED_TRACE(len);
    Bytes data(len, 0x5A);
    Bytes enc(len + 16);
    sorv_cbor_writer w;
    sorv_cbor_writer_init(&w, enc.data(), enc.size());
    sorv_cbor_writer_root_array(&w);
    sorv_cbor_writer_add_bytes(&w, data.data(), data.size());
    size_t n = sorv_cbor_writer_finish(&w);
    // The writer calls above are not checked one by one; an error in any of them would make finish
    // return 0. The smallest good result is 3 bytes, 9F 40 FF, for length 0.
    ASSERT_GT(n, 2u);
    // Nine bytes hold the largest possible head, the first byte and a length of eight.
    uint8_t head[9];
    size_t h = sorv_cbor_byte_string_head(len, head);
    ASSERT_EQ(n, 1 + h + len + 1);  // array start, head, bytes, break
    // Skips the array start, so that the comparison covers just the head. For 65536 that is bytes
    // 1 to 5 of an encoding of 1 + 5 + 65536 + 1 bytes.
    EXPECT_EQ(Bytes(enc.begin() + 1, enc.begin() + 1 + static_cast<long>(h)), Bytes(head, head + h));
  }
}
