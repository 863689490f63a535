// OS credential-store slots: the key-encryption key of a keystore slot lives
// in the user's credential store (the Secret Service on Linux desktops)
// instead of on disk.
//
// The store is reached through CredentialStore, an interface with the six
// operations the vault relies on (install a default store, make an entry
// handle with or without options, set the secret, update and get the
// attributes, get the secret). The Secret Service backend implements it; tests
// install an in-memory fake. Every call runs on a short-lived thread of its
// own and the caller waits for it without a time-out; an exception thrown
// inside a store call ends that thread only and reaches the caller as
// "key-slot file is not valid: platform keystore call panicked".
//
// An entry is named by the service and the account together, so two vaults
// of one app (two state folders) each keep their own secret.
//
// Thread safety: all functions may be called from any thread; the default
// store and the availability flag are process-wide and set once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/crypto.hpp"
#include "sorv-keyslots/keyslot_file.hpp"
#include "sorv-keyslots/errors.hpp"

namespace keystore {

// The credential store's own errors: a kind and what it carries. text() is
// the store's message; the key-slot layer shows it behind "platform
// keystore: " (to_key_slot_error, the one place this error leaves the
// store's layer).
enum class CredentialErrorKind : uint8_t {
  PlatformFailure,
  NoStorageAccess,
  NoEntry,
  BadEncoding,
  BadSecretData,
  BadStoreData,
  TooLong,
  Invalid,
  Ambiguous,
  NoDefaultStore,
  Unsupported,
};

struct CredentialStoreError {
  CredentialErrorKind kind = CredentialErrorKind::PlatformFailure;
  std::string detail;  // the platform's text, the reason, or what is unsupported
  std::string name;    // TooLong, Invalid: the value's name; Ambiguous: which entry
  uint64_t number = 0;  // TooLong: the limit; Ambiguous: the count

  static CredentialStoreError PlatformFailure(const std::string& platform_text);  // "Platform failure: {}"
  static CredentialStoreError NoStorageAccess(const std::string& platform_text);  // "Couldn't access platform storage: {}"
  static CredentialStoreError NoEntry();                                          // "No matching credential found"
  static CredentialStoreError BadEncoding();                                      // "Password data is not valid UTF-8"
  static CredentialStoreError BadSecretData(const std::string& why);              // "Secret data is malformed: {}"
  static CredentialStoreError BadStoreData(const std::string& why);               // "Store data is malformed: {}"
  static CredentialStoreError TooLong(const std::string& name, uint32_t limit);   // "Value of '{}' is longer than ..."
  static CredentialStoreError Invalid(const std::string& name, const std::string& why);  // "Value of '{}' is invalid: {}"
  static CredentialStoreError Ambiguous(size_t count, const std::string& which);  // "Entry is matched by {} credentials: {}"
  static CredentialStoreError NoDefaultStore();
  static CredentialStoreError Unsupported(const std::string& what);  // "Unsupported: {}"

  bool is(CredentialErrorKind k) const { return kind == k; }
  std::string text() const;
  bool operator==(const CredentialStoreError&) const = default;
};

template <typename T>
using CredentialResult = base::Expected<T, CredentialStoreError>;
using CredentialStatus = CredentialResult<void>;

// The key-slot layer's error for a failure of the store: KeySlotError's
// Keystore kind, "platform keystore: " and the store's text.
keyslots::KeySlotError to_key_slot_error(const CredentialStoreError& e);

using Attributes = std::map<std::string, std::string>;

// One entry of the credential store. Methods block until the store answers.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual CredentialStatus set_secret(base::ByteView secret) = 0;
  virtual CredentialStatus update_attributes(const Attributes& attributes) = 0;
  virtual CredentialResult<Attributes> get_attributes() = 0;
  virtual CredentialResult<base::SecretBuffer> get_secret() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Only the option "target" is ever passed.
  virtual CredentialResult<std::unique_ptr<CredentialEntry>> make_entry(const std::string& service,
                                                                        const std::string& user,
                                                                        const Attributes& options) = 0;
  virtual CredentialResult<std::unique_ptr<CredentialEntry>> make_entry(const std::string& service,
                                                                        const std::string& user) = 0;
};

// The process-wide default store; null until install_store has run.
void set_default_store(std::shared_ptr<CredentialStore> store);
std::shared_ptr<CredentialStore> default_store();

// Makes the platform's store (the Secret Service backend unless a test has
// replaced the factory). Fails when the platform's store cannot be reached.
using StoreFactory = std::function<CredentialResult<std::shared_ptr<CredentialStore>>()>;
void set_platform_store_factory(StoreFactory factory);
// The Secret Service store writing into the collection of `collection_alias`
// (the user's "default" keyring; tests may name the in-memory "session").
CredentialResult<std::shared_ptr<CredentialStore>> make_secret_service_store(
    const std::string& collection_alias = "default");

// "keyslots/" and the 32 lowercase hex digits of the master id.
std::string account_name(const keyslots::MasterId& master_id);

// Worker-thread steps.
CredentialResult<std::unique_ptr<CredentialEntry>> make_entry(const std::string& service, const std::string& account);
keyslots::KeySlotResult<base::SecretBytes<32>> create_entry(const std::string& service, const std::string& account);
keyslots::KeySlotResult<base::SecretBytes<32>> get_entry(const std::string& service, const std::string& account);
keyslots::KeySlotStatus install_store();

// Each runs its step on a new thread and waits for it.
keyslots::KeySlotResult<base::SecretBytes<32>> set_secret_on_thread(const std::string& service, const std::string& account);
keyslots::KeySlotResult<base::SecretBytes<32>> get_secret_on_thread(const std::string& service, const std::string& account);
keyslots::KeySlotStatus probe();

// The result of the process's one probe; the first failure is reported once
// on standard error as "[secrets] no platform keystore: {}".
bool available();

// Tests only: forget the availability result and the default store.
void reset_for_testing();

}  // namespace keystore
