// The core pin file's record, `core-pin.cbor`: {"version": 1, "sealed":
// bytes}, the pinned core key sealed under the vault's core-pin key. Its
// reader and writer apart from the file, so the reader can be fed bytes
// directly; load_core_pin and store_core_pin (secrets.hpp) do the file and
// the sealing.
#pragma once

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace secrets {

// The sealed bytes of a pin record. Other keys are skipped and a key may be
// text or bytes; anything else is refused with the reader's text.
base::Result<base::Bytes> decode_pin_file(base::ByteView bytes);

// The record holding `sealed`, as store_core_pin writes it.
base::Bytes encode_pin_file(base::ByteView sealed);

}  // namespace secrets
