// Backup import: passes that take an edit before its genesis, repeated
// imports, the refusal line on standard error, damaged items and the
// progress reports.
#include "inbound_support.hpp"

namespace inbound_test {
namespace {

// Records handed out in order, then an optional reader error.
class ListSource final : public store::BackupRecordSource {
 public:
  // The totals are fixed at 7 and 700 whatever the list holds, so a test can tell figures taken
  // from the header from figures counted while importing.
  explicit ListSource(std::vector<store::BackupRecord> records, std::string error = {})
      : records_(std::move(records)), error_(std::move(error)) {
    meta_.app = "quorin";
    meta_.totals.ds = 7;
    meta_.totals.ds_bytes = 700;
  }
  const store::BackupMeta& meta() const override { return meta_; }
  // Gives one of three answers: the next record, an error, or an empty optional for a regular end.
  // The error comes only after the whole list has been handed out, so a failing reader has already
  // delivered good records by then.
  base::Expected<std::optional<store::BackupRecord>, std::string> next_record() override {
    if (next_ < records_.size()) return std::optional<store::BackupRecord>(records_[next_++]);
    if (!error_.empty()) return error_;
    return std::optional<store::BackupRecord>();
  }
  size_t read() const { return next_; }

 private:
  store::BackupMeta meta_;
  std::vector<store::BackupRecord> records_;
  std::string error_;
  size_t next_ = 0;
};

// The default luid 0x21 differs from the author ids used in these tests, which lets a test see
// that the stored luid came from the record.
store::BackupRecord ds(const Envelope& e, uint8_t luid = 0x21) {
  return store::BackupDsRecord{uid_of(luid), store::encode_envelope(e)};
}

struct Imported {
  store::ImportResult result;
  std::vector<store::BackupProgress> progress;
  std::vector<std::string> stderr_lines;
};

Imported run(Node& node, std::vector<store::BackupRecord> records) {
  Imported out;
  ListSource source(std::move(records));
  // Must exist before the import starts, or a refusal line would go to the real standard error and
  // be missed.
  sorv_test::CaptureStderr capture;
  auto r = node.store.import_backup_records(source, [&](const store::BackupProgress& p) { out.progress.push_back(p); });
  out.stderr_lines = capture.lines();
  // Does not end the run on failure: the caller then gets a default result, together with the
  // progress and lines collected so far.
  EXPECT_TRUE(r.ok()) << r.error();
  if (r.ok()) out.result = std::move(r).value();
  return out;
}

TEST(BackupImport, AnEditBeforeItsGenesisIsTakenInALaterPassAndASecondImportFindsDuplicates) {
  Node b;
  const Envelope genesis = envelope_of(genesis_record(1, 1000));
  const Envelope edit = envelope_of(edit_record(genesis.hash, genesis.hash, 1, 2000, M({{"$set", M({{"v", I(1)}})}})));
  const store::BackupFileRecord file{id_of(0x77), "a.png", "image/png", 12};
  // The edit stands before its genesis, so it can be taken only once the genesis is in. The second
  // genesis stands after the File record; had reading gone on, it would be counted as a duplicate
  // below.
  std::vector<store::BackupRecord> records{store::BackupIdentityRecord{uid_of(0x21), Bytes{1, 2}}, ds(edit),
                                           ds(genesis), file, ds(genesis)};
  auto first = run(b, records);
  EXPECT_EQ(first.result.report.accepted, 2u);
  EXPECT_EQ(first.result.report.duplicate, 0u);
  EXPECT_TRUE(first.result.report.refused.empty());
  EXPECT_TRUE(first.stderr_lines.empty());
  EXPECT_EQ(first.result.file, file);  // reading stopped at the File record
  EXPECT_EQ(first.result.report.meta.app, "quorin");
  ASSERT_FALSE(first.progress.empty());
  EXPECT_EQ(first.progress.front(), (store::BackupProgress{0, 7, 0, 700}));
  // The last report counts the two records taken, not the 7 announced by the header.
  EXPECT_EQ(first.progress.back().done, 2u);
  auto doc = b.doc(genesis.hash);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->luid, uid_of(0x21));  // the record's luid, not the caller's
  EXPECT_EQ(*doc->doc.get("v"), I(1));

  // The edit still comes first, but its root is now stored, so both records are recognised as
  // duplicates and none is refused.
  auto second = run(b, records);
  EXPECT_EQ(second.result.report.accepted, 0u);
  EXPECT_EQ(second.result.report.duplicate, 2u);
  EXPECT_TRUE(second.result.report.refused.empty());
}

TEST(BackupImport, RecordsStillRefusedGiveOneLineWithThreeExamples) {
  Node b;
  std::vector<store::BackupRecord> records;
  std::vector<Envelope> orphans;
  for (uint8_t i = 0; i < 5; ++i) {
    // Each edit names a root of its own, 0x50 to 0x54, that is in neither the store nor the list,
    // so no later pass can take it.
    orphans.push_back(envelope_of(edit_record(id_of(0x50 + i), id_of(0x50 + i), 1, 2000, M({{"$set", M({{"v", I(i)}})}})),
                                  {uid_of(1)}));
    records.push_back(ds(orphans.back()));
  }
  auto out = run(b, records);
  const auto& report = out.result.report;
  ASSERT_EQ(report.refused.size(), 5u);
  EXPECT_EQ(report.accepted + report.duplicate, 0u);
  // The edits carry a signer, yet a refusal for an unknown root does not put that signer on the
  // list.
  EXPECT_TRUE(report.unknown_signers.empty());
  // Builds one example as the line prints it: the quoted hash and the quoted reason in
  // parentheses.
  auto pair = [&](size_t i) {
    return "(\"" + hex(orphans[i].hash) + "\", \"edit references unknown root " + hex(id_of(0x50 + i)) + "\")";
  };
  ASSERT_EQ(out.stderr_lines.size(), 1u);
  // The count covers all five refusals, while only the first three are spelled out, in the order
  // of the records.
  EXPECT_EQ(out.stderr_lines[0], "[backup] restore: 5 records refused, e.g. [" + pair(0) + ", " + pair(1) + ", " +
                                     pair(2) + "]");
  EXPECT_EQ(out.progress.size(), 2u);  // start and end
}

TEST(BackupImport, UnknownSignersAreCollectedOncePerIdentity) {
  Node b;
  // Twenty scripted answers for two records leave room for a record being offered in more than one
  // pass.
  b.store.with_verifier(std::make_shared<ScriptedVerifier>(
      std::vector<store::VerifyOutcome>(20, store::VerifyOutcome::UnknownSigner)));
  // The times 1000 and 1001 make these two different records by one signer, hence two refusals but
  // a single identity in the set.
  auto out = run(b, {ds(envelope_of(genesis_record(3, 1000), {uid_of(3)})),
                     ds(envelope_of(genesis_record(3, 1001), {uid_of(3)}))});
  const auto& report = out.result.report;
  EXPECT_EQ(report.unknown_signers, (std::set<std::string>{hex(uid_of(3))}));
  ASSERT_EQ(report.refused.size(), 2u);
  EXPECT_EQ(report.refused[0].second, "unknown signer");
}

TEST(BackupImport, ADamagedItemOrAReaderErrorFailsTheImportBeforeAnyInjection) {
  struct Case {
    std::string name;
    std::vector<store::BackupRecord> records;
    std::string reader_error;
    std::string prefix;
  };
  const Envelope genesis = envelope_of(genesis_record(1, 1000));
  Envelope short_hash_source = genesis;
  // The envelope's map starts with `hash`, so replacing the value of entry 0 gives a hash of 5
  // bytes. This relies on the writing order that the round-trip test below checks.
  CborValue short_hash = store::envelope_to_value(short_hash_source);
  (*short_hash.as_map())[0].second = B(Bytes(5, 1));
  // Where a good genesis comes before the damage, its absence from the log afterwards shows that
  // every record is read and decoded before the first is injected. 2^63 is one more than the
  // largest signed 64-bit value, 9223372036854775807, so it is the smallest time that must be
  // refused.
  const std::vector<Case> cases = {
      {"not cbor", {ds(genesis), store::BackupDsRecord{uid_of(1), Bytes{0xff}}}, {},
       "change record: malformed backup: decode: "},
      {"short hash", {ds(genesis), store::BackupDsRecord{uid_of(1), cbor::encode_to_vec(short_hash)}}, {},
       "change record: malformed backup: decode: Hash must be 32 bytes, got 5"},
      {"missing data", {store::BackupDsRecord{uid_of(1), cbor::encode_to_vec(M({{"hash", BI(genesis.hash)}, {"time", U(1)}}))}},
       {}, "change record: malformed backup: decode: missing field `data`"},
      {"wrong kind", {store::BackupDsRecord{uid_of(1), cbor::encode_to_vec(M({{"hash", BI(genesis.hash)}, {"data", T("x")}, {"time", U(1)}}))}},
       {}, "change record: malformed backup: decode: invalid type: string, expected byte string"},
      {"time of 2^63", {store::BackupDsRecord{uid_of(1), cbor::encode_to_vec(M({{"hash", BI(genesis.hash)}, {"data", B(genesis.data)}, {"time", U(uint64_t{1} << 63)}}))}},
       {}, "change record: malformed backup: decode: invalid value: integer `9223372036854775808`, expected i64"},
      {"receivedAt of 2^64 - 1", {store::BackupDsRecord{uid_of(1), cbor::encode_to_vec(M({{"hash", BI(genesis.hash)}, {"data", B(genesis.data)}, {"time", U(1)}, {"receivedAt", U(UINT64_MAX)}}))}},
       {}, "change record: malformed backup: decode: invalid value: integer `18446744073709551615`, expected i64"},
      {"truncated", {ds(genesis)}, "backup is truncated", "backup is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node b;
    ListSource source(c.records, c.reader_error);
    // The progress callback may be null.
    auto r = b.store.import_backup_records(source, nullptr);
    ASSERT_FALSE(r.ok());
    // Compares only the start of the message, as the decoder's own text for bytes that are not
    // CBOR is left open.
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    EXPECT_FALSE(b.logged(genesis.hash));
  }
}

// Every text key of the map, and of the maps in its arrays, as the byte
// string of the same letters.
CborValue with_byte_keys(const CborValue& v) {
  if (const auto* items = v.as_array()) {
    CborValue::Array out;
    for (const auto& item : *items) out.push_back(with_byte_keys(item));
    return CborValue::array(std::move(out));
  }
  const auto* map = v.as_map();
  // Anything that is neither array nor map ends the recursion and is kept as it is.
  if (!map) return v;
  CborValue::Map out;
  for (const auto& [k, value] : *map) {
    const std::string& name = *k.as_text();
    // Entries keep their order; only the kind of the key changes. The key must have been text,
    // since it is dereferenced above without a test.
    out.emplace_back(B(Bytes(name.begin(), name.end())), with_byte_keys(value));
  }
  return CborValue::map(std::move(out));
}

TEST(BackupImport, ByteStringKeysAndNullOptionalFieldsReadAsTheBackupWroteThem) {
  Envelope signed_genesis = envelope_of(genesis_record(1, 1000), {uid_of(1)});
  // Set to something other than 0, the value an absent field reads as, so a `receivedAt` lost in
  // reading would break the comparison below.
  signed_genesis.received_at = 1500;
  const Bytes byte_keyed = cbor::encode_to_vec(with_byte_keys(store::envelope_to_value(signed_genesis)));
  // Peers' envelopes keep text keys only: there the byte keys are skipped.
  EXPECT_EQ(store::decode_envelope(byte_keyed).error(), "missing field `hash`");
  auto read = store::decode_envelope(byte_keyed, store::KeyForms::TextOrBytes);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, signed_genesis);

  const Envelope plain = envelope_of(genesis_record(2, 1000));
  // An explicit null must read like a missing field: `receivedAt` becomes 0 and the signer list
  // stays unset.
  const Bytes nulls = cbor::encode_to_vec(M({{"hash", BI(plain.hash)}, {"data", B(plain.data)}, {"time", U(1000)},
                                            {"receivedAt", CborValue::null()}, {"signed", CborValue::null()}}));
  auto absent = store::decode_envelope(nulls, store::KeyForms::TextOrBytes);
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_EQ(absent->received_at, 0);
  EXPECT_FALSE(absent->signed_);

  // Runs both forms through the import itself, which has to accept byte keys without being told
  // to.
  Node b;
  auto out = run(b, {store::BackupDsRecord{uid_of(0x21), byte_keyed}, store::BackupDsRecord{uid_of(0x21), nulls}});
  EXPECT_EQ(out.result.report.accepted, 2u);
  EXPECT_TRUE(out.result.report.refused.empty());
  EXPECT_TRUE(b.logged(signed_genesis.hash));
  EXPECT_TRUE(b.logged(plain.hash));
}

TEST(BackupImport, EnvelopesRoundTripThroughTheirWireForm) {
  Envelope e = envelope_of(genesis_record(1, 1000), {uid_of(1)});
  e.time = 1000;
  // Differs from `time`, so that swapping the two fields would not go unnoticed.
  e.received_at = 1234;
  auto back = store::decode_envelope(store::encode_envelope(e));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, e);
  // Keys in writing order; `signed` left out without a list.
  e.signed_.reset();
  auto v = store::envelope_to_value(e);
  std::vector<std::string> keys;
  for (const auto& [k, unused] : *v.as_map()) keys.push_back(*k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "data", "time", "receivedAt"}));
  // Both `time` entries reach the encoded bytes. The decoder refuses the repeated field instead of
  // choosing 1 or 2.
  auto dup = cbor::encode_to_vec(M({{"hash", BI(e.hash)}, {"data", B(e.data)}, {"time", U(1)}, {"time", U(2)}}));
  EXPECT_EQ(store::decode_envelope(dup).error(), "duplicate field `time`");
}

}  // namespace
}  // namespace inbound_test
