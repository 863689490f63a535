// Reading a backup: every refusal with its exact text, the End check, and
// what a reader does after End and after an error.
#include "sorv-testing/backup_streams.hpp"

namespace sorv_test {
namespace {

// A key-slot block of exactly `size` bytes that still opens: the key-slot
// file with a padding entry its reader skips.
Bytes padded_block(const Bytes& block, size_t size) {
  auto value = cbor::decode(block);
  EXPECT_TRUE(value.ok());
  // The length prefix of a CBOR byte string grows with the string, so the padding is found by
  // measuring. If an empty pad gives 400 bytes, the first guess for 65536 is 65136; its prefix is
  // 2 bytes longer, giving 65538, so the second round takes 2 off and the third changes nothing.
  size_t pad = 0;
  for (int round = 0; round < 3; ++round) {
    CborValue v = *value;
    v.set("pad", B(pad, 0));
    const size_t got = cbor::encode_to_vec(v).size();
    // When `got` is larger than `size` the unsigned difference wraps, and adding it wraps back,
    // which subtracts the excess.
    pad += size - got;
  }
  value->set("pad", B(pad, 0));
  Bytes out = cbor::encode_to_vec(*value);
  EXPECT_EQ(out.size(), size);
  return out;
}

// Records around a File whose content spans several chunks.
Bytes long_plaintext() {
  // 200000 bytes exceed three chunks of 65536, so with the other records there are four, and
  // chunks 0 and 1 are both full ones that can trade places.
  return Plain().meta({0, 0, 1, 200000}).file(200000).end({0, 0, 1, 200000}).bytes;
}

TEST(BackupReader, RefusesEveryDamageWithItsText) {
  const MasterKey master = counting_key(0x60);
  const Bytes header = header_for(master);
  const Bytes good = seal(header, master, long_plaintext());
  // An empty string means the file read through to its end. Without this baseline a refusal below
  // might come from the fixture and not from the damage.
  ASSERT_EQ(first_error(good), "");
  const size_t body = header.size();

  // Replaces the fixed header alone; the key-slot block and the chunks stay those of `good`.
  auto with_header = [&](Bytes fixed) {
    Bytes f = good;
    std::copy(fixed.begin(), fixed.end(), f.begin());
    return f;
  };
  auto cut = [&](size_t length) { return Bytes(good.begin(), good.begin() + static_cast<long>(length)); };
  // Sealed chunk i, counted from the end of the header. The minimum matters for the last chunk,
  // which is shorter than the rest.
  auto chunk = [&](const Bytes& file, size_t i) {
    return Bytes(file.begin() + static_cast<long>(body + i * kSealedChunkSize),
                 file.begin() + static_cast<long>(std::min(file.size(), body + (i + 1) * kSealedChunkSize)));
  };
  // Takes the file by value, so `good` stays intact and calls can be nested to swap two chunks.
  auto put_chunk = [&](Bytes file, size_t i, const Bytes& c) {
    std::copy(c.begin(), c.end(), file.begin() + static_cast<long>(body + i * kSealedChunkSize));
    return file;
  };
  // Another backup under the same master key: its header, and so its
  // digest, differ.
  const Bytes other = seal(header_for(master), master, long_plaintext());
  // The true key-slot length, so that a rewritten header differs from the good one just in the
  // field under test.
  const uint32_t n = static_cast<uint32_t>(header.size() - kFixedHeaderSize);
  Bytes with_extra_byte = good;
  with_extra_byte.push_back(0);

  const std::string kAuth = "authentication failed (wrong key or corrupted backup)";
  struct Case {
    std::string name;
    Bytes file;
    std::string error;
  };
  // Header fields have their own texts, checked before any chunk is opened. A cut exactly between
  // chunks leaves no last chunk and reads as truncated; a cut inside one leaves a short chunk
  // whose tag fails. The reserved byte is not refused by itself, but it changes the header digest
  // and so breaks authentication. Offset 70000 lies in chunk 1, as a sealed chunk takes 65536 + 16
  // = 65552 bytes.
  const std::vector<Case> cases{
      {"empty", {}, "not a sorv backup file"},
      {"eleven bytes", cut(11), "not a sorv backup file"},
      {"other magic", [&] { Bytes f = good; f[3] ^= 0x01; return f; }(), "not a sorv backup file"},
      {"version 2", with_header(fixed_header(n, 2)), "unsupported backup version 2"},
      {"exponent 15", with_header(fixed_header(n, 1, 15)), "malformed backup: chunk_log2 15"},
      {"key-slot length 65537", with_header(fixed_header(65537)), "malformed backup: key-slot header too large"},
      {"key-slot block cut", cut(kFixedHeaderSize + n - 1), "backup is truncated"},
      {"no chunk at all", cut(body), "backup is truncated"},
      {"cut after a full chunk", cut(body + kSealedChunkSize), "backup is truncated"},
      {"cut inside a chunk", cut(body + kSealedChunkSize + 100), kAuth},
      {"cut inside the first chunk", cut(body + 100), kAuth},
      {"last chunk cut short of its tag", cut(good.size() - 1), kAuth},
      {"reserved header byte changed", with_header(fixed_header(n, 1, 16, 1)), kAuth},
      {"two chunks swapped", put_chunk(put_chunk(good, 0, chunk(good, 1)), 1, chunk(good, 0)), kAuth},
      {"a chunk from another backup", put_chunk(good, 1, chunk(other, 1)), kAuth},
      {"a bit flipped in a chunk", [&] { Bytes f = good; f[body + 70000] ^= 0x10; return f; }(), kAuth},
      // The byte joins the last chunk, whose tag then fails.
      {"a byte after the last chunk", with_extra_byte, kAuth},
  };
  for (const auto& c : cases) EXPECT_EQ(first_error(c.file), c.error) << c.name;
}

TEST(BackupReader, KeySlotBlockOf65536BytesIsAcceptedAndOneMoreIsNot) {
  const MasterKey master = counting_key(0x60);
  const Bytes header = header_for(master);
  // The key-slot block without its fixed header, so it can be padded and put behind a header that
  // states the new length.
  const Bytes block(header.begin() + kFixedHeaderSize, header.end());
  Bytes big = fixed_header(65536);
  const Bytes padded = padded_block(block, 65536);
  big.insert(big.end(), padded.begin(), padded.end());
  const Bytes plain = Plain().meta().end({}).bytes;
  EXPECT_EQ(first_error(seal(big, master, plain)), "");

  // The length is little-endian from byte 8: 65536 is 00 00 01 00, and this makes it 01 00 01 00.
  // The block itself does not grow; the stated length is enough for the refusal.
  big[8] = 1;  // 65,537
  EXPECT_EQ(first_error(seal(big, master, plain)), "malformed backup: key-slot header too large");
}

TEST(BackupReader, WrongSecretAndDamagedKeySlotsStopBeforeTheStream) {
  const MasterKey master = counting_key(0x60);
  const Bytes file = seal(header_for(master), master, Plain().meta().end({}).bytes);
  Bytes other(32, 0x43);
  // The file is intact and the secret alone is wrong, so the error comes from the key slots and
  // not from a chunk's tag.
  auto wrong = Reader::open(std::make_unique<MemorySource>(file), base::SecretBytes<32>(other.data()));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "key slots: wrong secret (or tampered slot)");

  // Two bytes that are not a CBOR item, and no chunk after them. Had the reader gone on to the
  // stream, the error would be about truncation instead.
  Bytes not_cbor = fixed_header(2);
  not_cbor.insert(not_cbor.end(), {0xff, 0xff});
  auto damaged = open(not_cbor);
  ASSERT_FALSE(damaged.ok());
  EXPECT_TRUE(damaged.error().is(BackupErrorKind::KeySlots)) << damaged.error().text();
  EXPECT_EQ(damaged.error().text().rfind("key slots: key-slot file is not valid: ", 0), 0u) << damaged.error().text();
}

TEST(BackupReader, RefusesRecordsOutOfPlaceWithTheirText) {
  const Bytes item = base::to_bytes("0123456789");
  // The third argument of frame() is the length it states, here 64 MiB + 1 with no body behind it.
  // The limit must be checked before the body is read, or this would come out as truncated.
  Bytes huge_frame = frame(3, {}, 67108865);
  struct Case {
    std::string name;
    Bytes plaintext;
    std::string error;
  };
  // Tags run 1 Meta, 2 Identity, 3 Ds, 4 File, 5 End, and records must follow that order, with
  // Meta exactly once. Tag 0 after Meta gets the out-of-order text, tag 9 the unknown-tag text.
  // After End anything is refused alike, even a lone zero byte too short for a frame. Three bytes
  // cannot hold the 5-byte frame, hence the cut first record.
  const std::vector<Case> cases{
      {"first record is Ds", Plain().ds(item).end({}).bytes, "malformed backup: first record is not Meta"},
      {"first record cut", Plain().raw(Bytes{1, 9, 0}).bytes, "backup is truncated"},
      {"Meta without app", Plain().raw(frame(1, cbor::encode_to_vec(M({{"created_at", U(1)}, {"cursor", U(0)},
                                                                       {"totals", M({{"ds", U(0)}, {"ds_bytes", U(0)},
                                                                                     {"files", U(0)}, {"file_bytes", U(0)}})}}))))
                               .bytes,
       "malformed backup: decode: missing field `app`"},
      {"Meta totals without files",
       Plain().raw(frame(1, cbor::encode_to_vec(M({{"app", T("Quorin")}, {"created_at", U(1)}, {"cursor", U(0)},
                                                   {"totals", M({{"ds", U(0)}, {"ds_bytes", U(0)}, {"file_bytes", U(0)}})}}))))
           .bytes,
       "malformed backup: decode: missing field `files`"},
      {"body of 67108865 bytes", Plain().meta().raw(huge_frame).bytes, "malformed backup: record of 67108865 bytes"},
      {"body cut by the end", Plain().meta().raw(frame(3, {}, 40)).bytes, "backup is truncated"},
      {"Ds after File", Plain().meta({2, 20, 1, 0}).file(0).ds(item).bytes, "malformed backup: Ds record after File"},
      {"Meta after Ds", Plain().meta({1, 10, 0, 0}).ds(item).meta().bytes, "malformed backup: Meta record after Ds"},
      {"Meta after Meta", Plain().meta().meta().bytes, "malformed backup: Meta record after Meta"},
      {"Identity after Ds", Plain().meta({1, 10, 0, 0}).ds(item).identity(1).bytes,
       "malformed backup: Identity record after Ds"},
      {"tag 0 after Meta", Plain().meta().raw(frame(0, {})).bytes, "malformed backup: unknown record after Meta"},
      {"tag 9", Plain().meta().raw(frame(9, {})).bytes, "malformed backup: unknown record tag 9"},
      {"tag 6 after End", Plain().meta().end({}).raw(frame(6, {})).bytes, "malformed backup: data after End"},
      {"a byte after End", Plain().meta().end({}).raw(Bytes{0}).bytes, "malformed backup: data after End"},
      {"a record after End", Plain().meta().end({}).end({}).bytes, "malformed backup: data after End"},
      {"no End", Plain().meta().bytes, "backup is truncated"},
      {"File content cut by the end", Plain().meta({0, 0, 1, 100}).raw(frame(4, encode_file({Id(1), "a", "b", 100})))
                                          .raw(Bytes(10, 1)).bytes,
       "backup is truncated"},
      {"Ds with a duplicate luid",
       Plain().meta({1, 1, 0, 0}).raw(frame(3, cbor::encode_to_vec(M({{"luid", B(1, 1)}, {"luid", B(1, 1)}, {"item", B(1, 1)}}))))
           .bytes,
       "malformed backup: decode: duplicate field `luid`"},
      {"Identity without item",
       Plain().meta().raw(frame(2, cbor::encode_to_vec(M({{"luid", B(1, 1)}})))).bytes,
       "malformed backup: decode: missing field `item`"},
      {"End without files", Plain().meta().raw(frame(5, cbor::encode_to_vec(M({{"identities", U(0)}, {"ds", U(0)},
                                                                              {"file_bytes", U(0)}}))))
                                .bytes,
       "malformed backup: decode: missing field `files`"},
  };
  // Each plaintext is sealed properly, so the chunks authenticate and the refusal comes from the
  // record layer.
  for (const auto& c : cases) EXPECT_EQ(first_error(sealed_file(c.plaintext)), c.error) << c.name;
}

TEST(BackupReader, BodyOf64MiBIsReadWhole) {
  const Bytes header = fixed_header(0);
  const MasterKey master = counting_key(3);
  Bytes plain;
  plain.reserve(kFrameSize + kMaxRecordBody);
  plain = frame(3, {}, kMaxRecordBody);
  // frame() wrote just the 5 bytes that state the length; this adds the body. The total is 64 MiB
  // + 5, so 1024 full chunks and a last one of 5 bytes.
  plain.resize(kFrameSize + kMaxRecordBody, 0x5a);
  Bytes file = seal(header, master, plain);
  plain = {};
  StreamReader stream(std::make_unique<MemorySource>(ByteView(file).subspan(header.size())), master, header);
  file = {};
  // Reads the raw record without decoding it, so a body of repeated 0x5a will do although it is no
  // valid Ds.
  auto record = read_record(stream);
  ASSERT_TRUE(record.ok()) << record.error().text();
  EXPECT_EQ(record->tag, 3);
  EXPECT_EQ(record->body.size(), kMaxRecordBody);
  // The last byte comes from the final 5-byte chunk, so the body was followed across every chunk
  // boundary.
  EXPECT_EQ(record->body.back(), 0x5a);
  EXPECT_TRUE(*stream.at_end());
}

TEST(BackupReader, EndMustMatchTheRecordsReadAndMetasTotalsButNotDsBytes) {
  const Bytes item = base::to_bytes("01234");
  struct Case {
    std::string name;
    Totals meta;
    Summary end;
    std::string error;
  };
  // End has to agree with two things: the records counted while reading, and Meta's totals. In the
  // second case the count agrees and Meta alone does not. Identities have no total in Meta, so
  // just the count can catch the third. End carries no ds_bytes, which is why 999 against the real
  // 10 passes.
  const std::vector<Case> cases{
      {"End counts one Ds of two", {2, 10, 0, 0}, {0, 1, 0, 0},
       "malformed backup: End totals Summary { identities: 0, ds: 1, files: 0, file_bytes: 0 } do not match the "
       "records read Summary { identities: 0, ds: 2, files: 0, file_bytes: 0 } or Meta's Totals { ds: 2, ds_bytes: "
       "10, files: 0, file_bytes: 0 }"},
      {"Meta announced three", {3, 10, 0, 0}, {0, 2, 0, 0},
       "malformed backup: End totals Summary { identities: 0, ds: 2, files: 0, file_bytes: 0 } do not match the "
       "records read Summary { identities: 0, ds: 2, files: 0, file_bytes: 0 } or Meta's Totals { ds: 3, ds_bytes: "
       "10, files: 0, file_bytes: 0 }"},
      {"End counts an identity never read", {2, 10, 0, 0}, {1, 2, 0, 0},
       "malformed backup: End totals Summary { identities: 1, ds: 2, files: 0, file_bytes: 0 } do not match the "
       "records read Summary { identities: 0, ds: 2, files: 0, file_bytes: 0 } or Meta's Totals { ds: 2, ds_bytes: "
       "10, files: 0, file_bytes: 0 }"},
      {"Meta's ds_bytes differs alone", {2, 999, 0, 0}, {0, 2, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    // Two items of 5 bytes are written whatever the case claims, hence ds: 2 in each "records
    // read" text.
    EXPECT_EQ(first_error(sealed_file(Plain().meta(c.meta).ds(item).ds(item).end(c.end).bytes)), c.error) << c.name;
  }
}

TEST(BackupReader, AfterEndNothingMoreAndAfterAnErrorTheSameError) {
  auto reader = open(sealed_file(Plain().meta().end({}).bytes));
  ASSERT_TRUE(reader.ok());
  // open() has already consumed Meta, so the first next() yields End. The result wraps an
  // optional: ok with a value is a record, ok without one means the backup is finished.
  auto end = reader->next();
  ASSERT_TRUE(end.ok() && *end);
  EXPECT_EQ(std::get<EndRecord>(**end).summary, Summary{});
  // Asked twice, to show that the finished state lasts and does not turn into a truncation error.
  for (int i = 0; i < 2; ++i) {
    auto after = reader->next_record();
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(*after);
  }

  // A valid End follows the bad record. A reader that went on after its error would find it on the
  // second call, so the repeated text proves that the error sticks.
  auto broken = open(sealed_file(Plain().meta().raw(frame(9, {})).end({}).bytes));
  ASSERT_TRUE(broken.ok());
  for (int i = 0; i < 2; ++i) {
    auto r = broken->next_record();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "malformed backup: unknown record tag 9");
  }
}

}  // namespace
}  // namespace sorv_test
