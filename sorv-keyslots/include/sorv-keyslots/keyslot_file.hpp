// The key-slot file: how the vault's master key is reached again without
// storing it. A 16-byte master id and an ordered list of slots, each holding
// the master key wrapped under the key-encryption key of one kind of secret.
//
// The same bytes are the vault's `keyslots.cbor` and the key-slot header of a
// backup file, so the encoding is fixed byte for byte (entries in the order
// written here, keys not sorted, slot maps of indefinite length). The reader
// is lenient about spelling (tags, definite or indefinite lengths, integer
// widths, integer arrays for byte strings, extra keys) and strict about
// structure (missing or repeated fields, wrong sizes).
//
// Thread safety: plain values and pure functions. Callers serialise changes
// to one file (the vault holds its "slots lock").
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "sorv-keyslots/errors.hpp"

namespace keyslots {

using MasterId = std::array<uint8_t, 16>;
using Salt = std::array<uint8_t, 16>;
using SlotNonce = std::array<uint8_t, 24>;

struct Argon2Params {
  uint32_t m_cost = 0;
  uint32_t t_cost = 0;
  uint32_t p_cost = 0;
  bool operator==(const Argon2Params&) const = default;
};

// Which secret opens a slot, with that secret's public parameters.
struct SlotKind {
  struct Keystore {
    std::string service;
    std::string account;
    bool operator==(const Keystore&) const = default;
  };
  struct Passphrase {
    Argon2Params params;
    Salt salt{};
    bool operator==(const Passphrase&) const = default;
  };
  struct Recovery {
    Salt salt{};
    bool operator==(const Recovery&) const = default;
  };
  struct File {
    std::string path;
    bool operator==(const File&) const = default;
  };
  struct External {
    Salt salt{};
    bool operator==(const External&) const = default;
  };
  // Variant order is the index a reader may be given instead of a name.
  std::variant<Keystore, Passphrase, Recovery, File, External> v;

  // "keystore", "passphrase", "recovery", "file" or "external".
  std::string name() const;
  bool operator==(const SlotKind&) const = default;

  // Appends the kind's entries ("kind" and the fields) to a map being written.
  void serialize(base::Bytes& out) const;
};

struct Slot {
  uint32_t id = 0;
  SlotKind kind;
  SlotNonce nonce{};
  base::Bytes wrapped;  // 48 bytes as the slot operations write it
  bool operator==(const Slot&) const = default;
};

struct KeySlotFile {
  uint32_t version = 1;
  MasterId master_id{};
  std::vector<Slot> slots;
  // Where the file lives on disk; never serialized. None for a file that
  // lives only in memory (a backup's key-slot header).
  std::optional<std::filesystem::path> location;

  KeySlotResult<base::Bytes> to_cbor() const;
  static KeySlotResult<KeySlotFile> from_cbor(base::ByteView bytes);
};

// Associated data of one slot's wrap: binds the wrapped key to the file's
// version and master id, the slot id and every field of its kind.
KeySlotResult<base::Bytes> slot_aad(const KeySlotFile& file, uint32_t slot_id, const SlotKind& kind);

}  // namespace keyslots
