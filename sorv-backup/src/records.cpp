// Record bodies and the envelope a Ds record carries. Bodies are written
// with keys in struct order (not the canonical order of documents) and read
// by key name, so writers and readers of other installations agree on the
// bytes while either may add keys.
#include <optional>

#include "base/cbor.hpp"
#include "base/cbor_reader.hpp"
#include "details.hpp"
#include "sorv-backup/lib.hpp"

namespace backup {

using cbor::CborValue;
using cbor::MapBuilder;

// Takes the raw byte and not a RecordTag, so a tag from a stream that matches no record still gets
// a name.
std::string_view record_name(uint8_t tag) {
  switch (tag) {
    case 1: return "Meta";
    case 2: return "Identity";
    case 3: return "Ds";
    case 4: return "File";
    case 5: return "End";
    default: return "unknown";
  }
}

std::string display(const Summary& s) {
  return "Summary { identities: " + std::to_string(s.identities) + ", ds: " + std::to_string(s.ds) +
         ", files: " + std::to_string(s.files) + ", file_bytes: " + std::to_string(s.file_bytes) + " }";
}

std::string display(const Totals& t) {
  return "Totals { ds: " + std::to_string(t.ds) + ", ds_bytes: " + std::to_string(t.ds_bytes) +
         ", files: " + std::to_string(t.files) + ", file_bytes: " + std::to_string(t.file_bytes) + " }";
}

namespace {

// Nested as a map inside Meta's body. totals_into reads the same four keys, so a renamed key has
// to change in both.
CborValue totals_value(const Totals& t) {
  return MapBuilder().u64("ds", t.ds).u64("ds_bytes", t.ds_bytes).u64("files", t.files).u64("file_bytes", t.file_bytes).build();
}

// Identity and Ds bodies have the same shape; the tag in the record frame is what tells them
// apart.
Bytes luid_item(const Bytes& luid, const Bytes& item) {
  return cbor::encode_to_vec(MapBuilder().bytes("luid", luid).bytes("item", item).build());
}

// Decodes one body and walks its map with `fields` declared on the reader.
template <typename Declare>
BackupStatus read_body(ByteView body, std::string_view name, Declare declare) {
  cbor::DecodeOptions options;
  options.max_depth = kMaxBodyDepth;
  // The body must be one CBOR value and nothing more. Bytes left over after it are an error, and
  // the depth limit bounds how far a body may nest.
  options.require_end = true;
  auto value = cbor::decode(body, options);
  if (!value.ok()) return details::decode(value.error().text);
  cbor::Reader reader;
  // This step only names the keys and the variables they go to; the values are filled in by the
  // read below.
  declare(reader);
  if (auto read = reader.read(*value, name); !read.ok()) return details::decode(read.error().text());
  return {};
}

// The returned function holds a reference to `out`, so it must run while that Totals is alive. In
// decode_meta it points into the local `meta`, which outlives the read_body call.
cbor::Reader::FieldReader totals_into(Totals& out) {
  return [&out](const CborValue& v) -> cbor::ReadResult<void> {
    cbor::Reader r;
    r.u64("ds", out.ds).u64("ds_bytes", out.ds_bytes).u64("files", out.files).u64("file_bytes", out.file_bytes);
    return r.read(v, "struct Totals");
  };
}

}  // namespace

Bytes encode_meta(const Meta& meta) {
  return cbor::encode_to_vec(MapBuilder()
                                 .text("app", meta.app)
                                 .u64("created_at", meta.created_at)
                                 .u64("cursor", meta.cursor)
                                 .add("totals", totals_value(meta.totals))
                                 .build());
}

Bytes encode_identity(const IdentityRecord& record) { return luid_item(record.luid, record.item); }
Bytes encode_ds(const DsRecord& record) { return luid_item(record.luid, record.item); }

// Holds only the description of the file. The `size` bytes of content are written to the stream
// after this record, and the reader uses the same number to find where the next record starts.
Bytes encode_file(const FileRecord& record) {
  return cbor::encode_to_vec(MapBuilder()
                                 .bytes("hash", record.hash)
                                 .text("name", record.name)
                                 .text("mime", record.mime)
                                 .u64("size", record.size)
                                 .build());
}

Bytes encode_summary(const Summary& s) {
  return cbor::encode_to_vec(MapBuilder()
                                 .u64("identities", s.identities)
                                 .u64("ds", s.ds)
                                 .u64("files", s.files)
                                 .u64("file_bytes", s.file_bytes)
                                 .build());
}

// Fields are filled directly in the local, so on an error it may be half filled; it is dropped
// then and only the error goes out. The other decoders work the same way.
BackupResult<Meta> decode_meta(ByteView body) {
  Meta meta;
  auto st = read_body(body, "struct Meta", [&](cbor::Reader& r) {
    r.text("app", meta.app).u64("created_at", meta.created_at).u64("cursor", meta.cursor).field("totals", totals_into(meta.totals));
  });
  if (!st.ok()) return std::move(st).error();
  return meta;
}

BackupResult<IdentityRecord> decode_identity(ByteView body) {
  IdentityRecord record;
  auto st = read_body(body, "struct Identity", [&](cbor::Reader& r) { r.bytes("luid", record.luid).bytes("item", record.item); });
  if (!st.ok()) return std::move(st).error();
  return record;
}

BackupResult<DsRecord> decode_ds(ByteView body) {
  DsRecord record;
  auto st = read_body(body, "struct Ds", [&](cbor::Reader& r) { r.bytes("luid", record.luid).bytes("item", record.item); });
  if (!st.ok()) return std::move(st).error();
  return record;
}

BackupResult<FileRecord> decode_file(ByteView body) {
  FileRecord record;
  auto st = read_body(body, "struct File", [&](cbor::Reader& r) {
    // The hash is a fixed-size id and goes through exact_bytes, while luid and item in the records
    // above are byte strings read with plain bytes.
    r.exact_bytes("hash", record.hash).text("name", record.name).text("mime", record.mime).u64("size", record.size);
  });
  if (!st.ok()) return std::move(st).error();
  return record;
}

// The numbers are only what the writer claims. Reader::read_next compares them with its own counts
// before it hands out the End record.
BackupResult<Summary> decode_summary(ByteView body) {
  Summary s;
  auto st = read_body(body, "struct Summary", [&](cbor::Reader& r) {
    r.u64("identities", s.identities).u64("ds", s.ds).u64("files", s.files).u64("file_bytes", s.file_bytes);
  });
  if (!st.ok()) return std::move(st).error();
  return s;
}

// One log entry as a map of hash, data, time and receivedAt, with the signatures last when there
// are some.
Bytes encode_envelope(const store::LogEntry& entry) {
  MapBuilder m;
  // A stored time is never negative; one that were would stay negative here
  // rather than turn into a different time, and readers refuse it.
  m.bytes("hash", entry.hash)
      .bytes("data", entry.cbor)
      .add("time", CborValue::integer(entry.time))
      .add("receivedAt", CborValue::integer(entry.received_at));
  // Without a signature list the key is left out altogether; a list that is present but empty is
  // still written, as an empty array.
  if (entry.signed_) {
    CborValue::Array list;
    list.reserve(entry.signed_->size());
    for (const auto& s : *entry.signed_) {
      MapBuilder sig;
      sig.bytes("uid", s.uid);
      // signerId and claim are left out when unset, not written as null. The calls follow the
      // order of the keys in the output, so signerId stays between uid and algo.
      if (s.signer_id) sig.bytes("signerId", *s.signer_id);
      sig.text("algo", s.algo).bytes("sign", s.sign);
      if (s.claim) sig.bytes("claim", *s.claim);
      list.push_back(sig.build());
    }
    m.add("signed", CborValue::array(std::move(list)));
  }
  return cbor::encode_to_vec(m.build());
}

}  // namespace backup
