/*
 * Creates and reads a 32-byte vault key held in the platform credential store. probe runs
 * install_store on a worker thread, which builds a store from the factory and makes it the
 * process-wide default; make_entry then takes handles from that default, so it reports
 * NoDefaultStore until a store is set. create_entry and get_entry work through such a handle, and
 * their _on_thread forms do the same on a worker. g_mutex guards the store and the factory, while
 * g_available_mutex guards the cached probe result.
 */
#include "sorv-keyslots/keystore.hpp"

#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "sorv-keyslots/errors.hpp"
#include "base/hex.hpp"

namespace keystore {
namespace {

// Fills the shared fields for the factories below: detail is free text, name says which value or
// entry is concerned, and number is a limit for TooLong or a match count for Ambiguous. text()
// reads the same fields back, so the two must agree for each kind.
CredentialStoreError store_error(CredentialErrorKind k, std::string detail = {}, std::string name = {},
                                 uint64_t number = 0) {
  return CredentialStoreError{k, std::move(detail), std::move(name), number};
}

std::mutex g_mutex;
std::shared_ptr<CredentialStore> g_default_store;
StoreFactory g_factory;
// Empty means not probed yet, which differs from a stored false: a failed probe is remembered and
// not repeated.
std::optional<bool> g_available;
// Taken before g_mutex when both are needed. The probing worker locks g_mutex while the caller
// waits in join, so nothing run by the probe may lock this mutex, or both threads would wait
// forever.
std::mutex g_available_mutex;  // held while the first probe runs

// Runs `step` on a new thread, waits, and turns an escaped exception into
// the "panicked" error so a fault inside the store client never takes the
// caller down.
template <typename T, typename F>
keyslots::KeySlotResult<T> run_on_thread(F step) {
  std::optional<keyslots::KeySlotResult<T>> result;
  std::thread worker([&] {
    try {
      result.emplace(step());
    } catch (...) {
      // An empty result after the join is the sign that step threw.
      result.reset();
    }
  });
  // The worker writes result through a reference to this stack frame, so the join must come before
  // the read and before any return.
  worker.join();
  if (!result) return keyslots::KeySlotError::Invalid("platform keystore call panicked");
  return std::move(*result);
}

}  // namespace

CredentialStoreError CredentialStoreError::PlatformFailure(const std::string& t) {
  return store_error(CredentialErrorKind::PlatformFailure, t);
}
CredentialStoreError CredentialStoreError::NoStorageAccess(const std::string& t) {
  return store_error(CredentialErrorKind::NoStorageAccess, t);
}
CredentialStoreError CredentialStoreError::NoEntry() { return store_error(CredentialErrorKind::NoEntry); }
CredentialStoreError CredentialStoreError::BadEncoding() { return store_error(CredentialErrorKind::BadEncoding); }
CredentialStoreError CredentialStoreError::BadSecretData(const std::string& why) {
  return store_error(CredentialErrorKind::BadSecretData, why);
}
CredentialStoreError CredentialStoreError::BadStoreData(const std::string& why) {
  return store_error(CredentialErrorKind::BadStoreData, why);
}
CredentialStoreError CredentialStoreError::TooLong(const std::string& name, uint32_t limit) {
  return store_error(CredentialErrorKind::TooLong, {}, name, limit);
}
CredentialStoreError CredentialStoreError::Invalid(const std::string& name, const std::string& why) {
  return store_error(CredentialErrorKind::Invalid, why, name);
}
CredentialStoreError CredentialStoreError::Ambiguous(size_t count, const std::string& which) {
  return store_error(CredentialErrorKind::Ambiguous, {}, which, count);
}
CredentialStoreError CredentialStoreError::NoDefaultStore() { return store_error(CredentialErrorKind::NoDefaultStore); }
CredentialStoreError CredentialStoreError::Unsupported(const std::string& what) {
  return store_error(CredentialErrorKind::Unsupported, what);
}

std::string CredentialStoreError::text() const {
  switch (kind) {
    case CredentialErrorKind::PlatformFailure: return "Platform failure: " + detail;
    case CredentialErrorKind::NoStorageAccess: return "Couldn't access platform storage: " + detail;
    case CredentialErrorKind::NoEntry: return "No matching credential found";
    case CredentialErrorKind::BadEncoding: return "Password data is not valid UTF-8";
    case CredentialErrorKind::BadSecretData: return "Secret data is malformed: " + detail;
    case CredentialErrorKind::BadStoreData: return "Store data is malformed: " + detail;
    case CredentialErrorKind::TooLong:
      return "Value of '" + name + "' is longer than the platform limit of " + std::to_string(number) + " chars";
    case CredentialErrorKind::Invalid: return "Value of '" + name + "' is invalid: " + detail;
    case CredentialErrorKind::Ambiguous:
      return "Entry is matched by " + std::to_string(number) + " credentials: " + name;
    case CredentialErrorKind::NoDefaultStore: return "No default store has been set, so cannot search or create entries";
    case CredentialErrorKind::Unsupported: return "Unsupported: " + detail;
  }
  // Reached only if kind holds a value outside the enumerators, since each case above returns.
  return "Platform failure: " + detail;
}

// Only the text survives the conversion. Code that treats a kind specially, as create_entry does
// with Unsupported, has to test it before calling this.
keyslots::KeySlotError to_key_slot_error(const CredentialStoreError& e) {
  return keyslots::KeySlotError::Keystore(e.text());
}

void set_default_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(g_mutex);
  g_default_store = std::move(store);
}

std::shared_ptr<CredentialStore> default_store() {
  std::lock_guard lock(g_mutex);
  // The caller gets its own reference, so a store replaced by set_default_store lives on until the
  // calls already using it finish.
  return g_default_store;
}

void set_platform_store_factory(StoreFactory factory) {
  std::lock_guard lock(g_mutex);
  g_factory = std::move(factory);
}

// Gives each master id its own account; an id starting with the bytes 01 02 gives a name starting
// with "keyslots/0102".
std::string account_name(const keyslots::MasterId& master_id) { return "keyslots/" + base::to_hex(master_id); }

CredentialResult<std::unique_ptr<CredentialEntry>> make_entry(const std::string& service, const std::string& account) {
  auto store = default_store();
  if (!store) return CredentialStoreError::NoDefaultStore();
  // The entry is named by service and account together: naming it by the
  // service alone would let a second vault of the same app overwrite the
  // first vault's silent key.
  Attributes options{{"target", service + "/" + account}};
  // With service "app" and account "keyslots/01" the target is "app/keyslots/01".
  auto entry = store->make_entry(service, account, options);
  if (entry.ok()) return entry;
  // Invalid and Unsupported are taken to mean that the store can't use the option, so the entry is
  // asked for again by service and account alone. Other errors go back to the caller, since a
  // retry would hide them.
  if (entry.error().is(CredentialErrorKind::Invalid) || entry.error().is(CredentialErrorKind::Unsupported))
    return store->make_entry(service, account);
  return entry;
}

keyslots::KeySlotResult<base::SecretBytes<32>> create_entry(const std::string& service, const std::string& account) {
  // The key is made here and returned only once the store has accepted it, so a caller never
  // receives a key that set_secret refused.
  base::SecretBytes<32> secret = base::SecretBytes<32>::random();
  auto entry = make_entry(service, account);
  if (!entry.ok()) return to_key_slot_error(entry.error());
  if (auto st = (*entry)->set_secret(secret.view()); !st.ok()) return to_key_slot_error(st.error());
  // The attribute goes on after the secret because the item may not exist before set_secret. It
  // records the owner that get_entry compares; a store without attributes answers Unsupported, and
  // the key is then used without that mark.
  if (auto st = (*entry)->update_attributes({{"username", account}}); !st.ok()) {
    if (!st.error().is(CredentialErrorKind::Unsupported))
      return to_key_slot_error(st.error());
  }
  return secret;
}

keyslots::KeySlotResult<base::SecretBytes<32>> get_entry(const std::string& service, const std::string& account) {
  auto entry = make_entry(service, account);
  if (!entry.ok()) return to_key_slot_error(entry.error());
  // Ownership is checked before the secret is read. An entry passes when its username equals the
  // account, when it has no username, or when the store doesn't support attributes; a different
  // username gives ForeignEntry.
  auto attrs = (*entry)->get_attributes();
  if (!attrs.ok()) {
    if (!attrs.error().is(CredentialErrorKind::Unsupported))
      return to_key_slot_error(attrs.error());
  } else if (auto it = attrs->find("username"); it != attrs->end() && it->second != account) {
    return keyslots::KeySlotError::ForeignEntry(service);
  }
  auto secret = (*entry)->get_secret();
  if (!secret.ok()) return to_key_slot_error(secret.error());
  // The constructor below receives only a pointer, so the length has to be proved to be 32 first.
  if (secret->size() != 32) return keyslots::KeySlotError::Invalid("keystore entry is not a 32-byte key");
  return base::SecretBytes<32>(secret->data());
}

keyslots::KeySlotStatus install_store() {
  StoreFactory factory;
  {
    std::lock_guard lock(g_mutex);
    // The factory is copied so that it runs without g_mutex held. set_default_store locks that
    // mutex again later, and std::mutex is not recursive.
    factory = g_factory;
  }
  auto store = factory ? factory() : make_secret_service_store();
  if (!store.ok()) return to_key_slot_error(store.error());
  // Reached only on success; a failing factory leaves the earlier default store in place.
  set_default_store(std::move(store.value()));
  return {};
}

keyslots::KeySlotResult<base::SecretBytes<32>> set_secret_on_thread(const std::string& service, const std::string& account) {
  // Capturing by reference works because run_on_thread joins the worker before it returns.
  return run_on_thread<base::SecretBytes<32>>([&] { return create_entry(service, account); });
}

keyslots::KeySlotResult<base::SecretBytes<32>> get_secret_on_thread(const std::string& service, const std::string& account) {
  return run_on_thread<base::SecretBytes<32>>([&] { return get_entry(service, account); });
}

keyslots::KeySlotStatus probe() {
  // The bool carries no information: run_on_thread needs a value type, so true merely stands for
  // success.
  auto r = run_on_thread<bool>([]() -> keyslots::KeySlotResult<bool> {
    auto st = install_store();
    if (!st.ok()) return st.error();
    return true;
  });
  if (!r.ok()) return r.error();
  return {};
}

bool available() {
  // Held through the whole probe, so threads arriving at the same time wait for one result instead
  // of probing again.
  std::lock_guard lock(g_available_mutex);
  if (!g_available) {
    auto st = probe();
    g_available = st.ok();
    if (!st.ok()) std::fprintf(stderr, "[secrets] no platform keystore: %s\n", st.error().text().c_str());
  }
  return *g_available;
}

// The two locks are taken one after the other, not nested. The factory stays set, so the next
// available() probes with it again.
void reset_for_testing() {
  {
    std::lock_guard lock(g_available_mutex);
    g_available.reset();
  }
  set_default_store(nullptr);
}

}  // namespace keystore
