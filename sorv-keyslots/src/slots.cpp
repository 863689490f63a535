/*
 * Wraps one vault master key under several independent secrets and recovers it with whichever of
 * them is at hand. The functions that add slots settle on a 32-byte key, taken from the platform
 * keystore or derived by HKDF over a fresh salt, and pass it to add_slot, which seals the master
 * key and saves the file if it has a location. Unlocking rebuilds the same key slot by slot and
 * hands it to unwrap_master, so the salt and nonce stored in a slot must stay exactly as they were
 * at sealing.
 */
#include "sorv-keyslots/slots.hpp"

#include "sorv-keyslots/errors.hpp"
#include "base/hkdf.hpp"
#include "sorv-keyslots/keystore.hpp"
#include "base/env.hpp"
#include "wrap.hpp"

namespace keyslots {
namespace {

// These are HKDF info strings: the same secret gives unrelated keys for different uses. Changing
// the recovery or external one would make slots already sealed with it fail to open.
constexpr std::string_view kRecoveryInfo = "sorv-keyslots-recovery-v1";
constexpr std::string_view kExternalInfo = "sorv-keyslots-external-v1";
constexpr std::string_view kDerivedInfo = "sorv-keyslots-derived-v1:";

base::ByteView view(std::string_view s) { return base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

base::SecretBytes<32> slot_kek(const Salt& salt, base::ByteView secret, std::string_view info) {
  return base::hkdf_sha256_32(salt, secret, view(info));
}

// keyslots.cbor -> keyslots.cbor.tmp: the extension replaced by "cbor.tmp".
std::filesystem::path temp_path_of(const std::filesystem::path& location) {
  auto temp = location;
  // replace_extension puts in the leading dot itself. Only the file name changes, so the temporary
  // sits beside its target.
  if (location.has_extension()) temp.replace_extension("cbor.tmp");
  else temp += ".cbor.tmp";
  return temp;
}

// Needs file.location to be set, since it is dereferenced unchecked; add_slot returns earlier when
// there is none. Encoding comes first, so an encoding error touches nothing on disk.
KeySlotStatus save(const KeySlotFile& file) {
  QTRY(base::Bytes bytes, file.to_cbor());
  base::FileFailure failure;
  if (!base::replace_file(*file.location, temp_path_of(*file.location), bytes, failure))
    return KeySlotError::Io(failure.path, failure.ec);
  return {};
}

// Tries the secret on each slot of the wanted kind, because each has its own salt and therefore
// its own key; the first that opens wins. NoSlot means there was nothing to try. If slots were
// tried and none opened, the answer is WrongSecret, whatever unwrap_master reported.
template <typename Kind>
KeySlotResult<MasterKey> unlock_derived(const KeySlotFile& file, base::ByteView secret, std::string_view info,
                                       const char* kind_name) {
  bool any = false;
  for (const Slot& slot : file.slots) {
    const auto* k = std::get_if<Kind>(&slot.kind.v);
    if (!k) continue;
    any = true;
    base::SecretBytes<32> kek = slot_kek(k->salt, secret, info);
    auto master = unwrap_master(file, slot, kek);
    if (master.ok()) return master;
  }
  if (!any) return KeySlotError::NoSlot(kind_name);
  return KeySlotError::WrongSecret();
}

}  // namespace

GeneratedFile generate_key_slot_file() {
  GeneratedFile g;
  g.file.version = 1;
  base::random_fill(g.file.master_id.data(), g.file.master_id.size());
  g.master_key = MasterKey::random();
  return g;
}

// The new id is one above the highest in use: slots 1 and 4 are followed by 5, and an empty file
// starts at 1. The slot is appended in memory before the save, so after a failed save it is still
// in file.slots; add_silent_slot relies on knowing this.
KeySlotResult<uint32_t> add_slot(KeySlotFile& file, const MasterKey& master_key, SlotKind kind,
                                const base::SecretBytes<32>& kek) {
  uint32_t id = 1;
  if (!file.slots.empty()) {
    uint32_t highest = 0;
    for (const Slot& s : file.slots) highest = std::max(highest, s.id);
    // One more than UINT32_MAX would wrap to 0.
    if (highest == UINT32_MAX) return KeySlotError::Invalid("no slot id left after " + std::to_string(highest));
    id = highest + 1;
  }
  Slot slot;
  slot.id = id;
  base::random_fill(slot.nonce.data(), slot.nonce.size());
  // Has to run before kind is moved into the slot, and with the same id and kind that
  // unwrap_master later reads back, or the tag would not verify.
  QTRY(base::Bytes aad, slot_aad(file, id, kind));
  slot.wrapped = wrap::seal(kek, slot.nonce, master_key.view(), aad);
  slot.kind = std::move(kind);
  file.slots.push_back(std::move(slot));
  if (!file.location) return id;
  QTRY_VOID(save(file));
  return id;
}

KeySlotResult<MasterKey> unwrap_master(const KeySlotFile& file, const Slot& slot, const base::SecretBytes<32>& kek) {
  QTRY(base::Bytes aad, slot_aad(file, slot.id, slot.kind));
  auto plain = wrap::open(kek, slot.nonce, slot.wrapped, aad);
  if (!plain) return KeySlotError::WrongSecret();
  // MasterKey is built from a bare pointer, so the length must be settled here.
  if (plain->size() != 32) return KeySlotError::Invalid("wrapped master has wrong length");
  return MasterKey(plain->data());
}

// Three outcomes: the master key from the first keystore or key-file slot that opens, the last
// error if such slots exist but all failed, or an empty optional if the file has none of them. One
// failing slot does not stop the search.
KeySlotResult<std::optional<MasterKey>> unlock_silent(const KeySlotFile& file) {
  std::optional<KeySlotError> last;
  for (const Slot& slot : file.slots) {
    KeySlotResult<base::SecretBytes<32>> kek = KeySlotError();
    if (const auto* k = std::get_if<SlotKind::Keystore>(&slot.kind.v)) {
      kek = keystore::get_secret_on_thread(k->service, k->account);
    } else if (const auto* f = std::get_if<SlotKind::File>(&slot.kind.v)) {
      kek = kek::read_key_file(f->path);
    } else {
      continue;
    }
    if (!kek.ok()) {
      last = kek.error();
      continue;
    }
    auto master = unwrap_master(file, slot, *kek);
    if (master.ok()) return std::optional<MasterKey>(std::move(master.value()));
    last = master.error();
  }
  if (last) return *last;
  return std::optional<MasterKey>();
}

KeySlotResult<uint32_t> add_keystore_slot(KeySlotFile& file, const MasterKey& master_key, const std::string& service) {
  std::string account = keystore::account_name(file.master_id);
  // The keystore's secret is the wrapping key itself, with no salt or HKDF step, so it must be
  // stored before the slot is sealed with it.
  QTRY(base::SecretBytes<32> secret, keystore::set_secret_on_thread(service, account));
  return add_slot(file, master_key, SlotKind{SlotKind::Keystore{service, account}}, secret);
}

KeySlotResult<uint32_t> add_external_slot(KeySlotFile& file, const MasterKey& master_key,
                                         const base::SecretBytes<32>& secret) {
  Salt salt{};
  base::random_fill(salt.data(), salt.size());
  base::SecretBytes<32> kek = slot_kek(salt, secret.view(), kExternalInfo);
  return add_slot(file, master_key, SlotKind{SlotKind::External{salt}}, kek);
}

KeySlotResult<uint32_t> add_recovery_slot(KeySlotFile& file, const MasterKey& master_key, const kek::Entropy& entropy) {
  Salt salt{};
  base::random_fill(salt.data(), salt.size());
  base::SecretBytes<32> kek = slot_kek(salt, entropy.view(), kRecoveryInfo);
  return add_slot(file, master_key, SlotKind{SlotKind::Recovery{salt}}, kek);
}

KeySlotResult<MasterKey> unlock_external(const KeySlotFile& file, const base::SecretBytes<32>& secret) {
  return unlock_derived<SlotKind::External>(file, secret.view(), kExternalInfo, "External");
}

KeySlotResult<MasterKey> unlock_recovery(const KeySlotFile& file, const kek::Entropy& entropy) {
  return unlock_derived<SlotKind::Recovery>(file, entropy.view(), kRecoveryInfo, "Recovery");
}

// No salt goes in, so the same entropy and label give the same secret each time and nothing needs
// storing.
base::SecretBytes<32> derived_secret(const kek::Entropy& entropy, const std::string& label) {
  base::Bytes info(kDerivedInfo.begin(), kDerivedInfo.end());
  info.insert(info.end(), label.begin(), label.end());
  return base::hkdf_sha256_32({}, entropy.view(), info);
}

}  // namespace keyslots
