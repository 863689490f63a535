// The wire and backup form of an Envelope: the CBOR map {hash, data, time,
// receivedAt?, signed?}, written in that key order.
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "document-store/envelope.hpp"
#include "base/expected.hpp"

namespace store {

// The envelope's map; receivedAt is always written, `signed` only when the
// envelope has a list.
cbor::CborValue envelope_to_value(const Envelope& envelope);
base::Bytes encode_envelope(const Envelope& envelope);

// How field names may be written: as text only (peers), or also as byte
// strings that spell them (backups).
enum class KeyForms { Text, TextOrBytes };

// Reads an envelope map: unknown keys are skipped (byte-string keys too,
// unless `keys` lets them name fields); null `receivedAt` and `signed` read
// as absent; texts "missing field
// `{}`", "duplicate field `{}`", "invalid type: {}, expected {}" and "Hash
// must be 32 bytes, got {}"; a time of 2^63 or more is refused ("invalid
// value: integer `{}`, expected i64"). Undecodable bytes give the decoder's
// text.
base::Expected<Envelope, std::string> envelope_from_value(const cbor::CborValue& value,
                                                          KeyForms keys = KeyForms::Text);
base::Expected<Envelope, std::string> decode_envelope(base::ByteView bytes, KeyForms keys = KeyForms::Text);

}  // namespace store
