/*
 * Keeps credentials in a map inside FakeCredentialStore and hands out FakeEntry handles that hold
 * only a name and a reference to the store. Each store operation first passes through check, which
 * throws or returns the error set for that operation, and only then touches the map.
 * use_fake_store and use_unavailable_store put their own factory behind install_store, so tests
 * run the same path as the real backend.
 */
#include "keystore_fake.hpp"

#include <stdexcept>

namespace keystore::testing {
namespace {

// A handle owns a share of the store, so it may outlive the test's own pointer. Making one stores
// nothing: the record appears with set_secret, and until then the other operations give NoEntry
// unless put has added it.
class FakeEntry : public CredentialEntry {
 public:
  FakeEntry(std::shared_ptr<FakeCredentialStore> store, std::string name)
      : store_(std::move(store)), name_(std::move(name)) {}

  CredentialStatus set_secret(base::ByteView secret) override {
    // check locks and releases the store's mutex itself, so it has to run before the lock below;
    // calling it with the mutex held would deadlock.
    if (auto e = store_->check(Op::SetSecret)) return *e;
    std::lock_guard lock(store_->mutex);
    // Creates the record if it is missing, and otherwise replaces the secret but keeps the
    // attributes.
    store_->stored[name_].secret = base::Bytes(secret.begin(), secret.end());
    return {};
  }
  CredentialStatus update_attributes(const Attributes& attributes) override {
    if (auto e = store_->check(Op::UpdateAttributes)) return *e;
    std::lock_guard lock(store_->mutex);
    auto it = store_->stored.find(name_);
    if (it == store_->stored.end()) return CredentialStoreError::NoEntry();
    for (const auto& [k, v] : attributes) it->second.attributes[k] = v;
    return {};
  }
  CredentialResult<Attributes> get_attributes() override {
    if (auto e = store_->check(Op::GetAttributes)) return *e;
    std::lock_guard lock(store_->mutex);
    auto it = store_->stored.find(name_);
    if (it == store_->stored.end()) return CredentialStoreError::NoEntry();
    return it->second.attributes;
  }
  CredentialResult<base::SecretBuffer> get_secret() override {
    if (auto e = store_->check(Op::GetSecret)) return *e;
    std::lock_guard lock(store_->mutex);
    auto it = store_->stored.find(name_);
    // put can add a record with attributes but no secret; reading the secret then gives NoEntry,
    // though get_attributes succeeds.
    if (it == store_->stored.end() || !it->second.secret) return CredentialStoreError::NoEntry();
    return base::SecretBuffer(base::ByteView(*it->second.secret));
  }

 private:
  std::shared_ptr<FakeCredentialStore> store_;
  std::string name_;
};

}  // namespace

void FakeCredentialStore::fail(Op op, CredentialStoreError error) {
  std::lock_guard lock(mutex);
  failures_[op] = std::move(error);
}
void FakeCredentialStore::throw_on(Op op) {
  std::lock_guard lock(mutex);
  throws_[op] = true;
}
void FakeCredentialStore::clear_failures() {
  std::lock_guard lock(mutex);
  failures_.clear();
  throws_.clear();
}
std::map<std::string, FakeCredentialStore::Stored> FakeCredentialStore::entries() const {
  std::lock_guard lock(mutex);
  // Returns a copy, so a test can inspect it without the lock and changes to it don't reach the
  // store.
  return stored;
}
void FakeCredentialStore::put(const std::string& name, Stored s) {
  std::lock_guard lock(mutex);
  stored[name] = std::move(s);
}

// Target "app/x" gives the name "app/x", while service "app" and user "x" without a target give
// "app|x". The two ways of making an entry therefore reach different records.
std::string FakeCredentialStore::name_of(const std::string& service, const std::string& user,
                                         const Attributes& options) {
  if (auto it = options.find("target"); it != options.end()) return it->second;
  return service + "|" + user;
}

std::optional<CredentialStoreError> FakeCredentialStore::check(Op op) {
  std::lock_guard lock(mutex);
  // A throw wins over a set error for the same operation. Neither is used up by a call; both last
  // until clear_failures.
  if (throws_.count(op)) throw std::runtime_error("fake credential store fault");
  if (auto it = failures_.find(op); it != failures_.end()) return it->second;
  return std::nullopt;
}

CredentialResult<std::unique_ptr<CredentialEntry>> FakeCredentialStore::make_entry(const std::string& service,
                                                                                   const std::string& user,
                                                                                   const Attributes& options) {
  if (auto e = check(Op::MakeEntryWithOptions)) return *e;
  // shared_from_this needs the store to be owned by a shared_ptr already; on a plain local object
  // it throws std::bad_weak_ptr.
  return std::unique_ptr<CredentialEntry>(new FakeEntry(shared_from_this(), name_of(service, user, options)));
}

CredentialResult<std::unique_ptr<CredentialEntry>> FakeCredentialStore::make_entry(const std::string& service,
                                                                                   const std::string& user) {
  if (auto e = check(Op::MakeEntry)) return *e;
  return std::unique_ptr<CredentialEntry>(new FakeEntry(shared_from_this(), name_of(service, user, {})));
}

void use_fake_store(std::shared_ptr<FakeCredentialStore> store) {
  // Drops the cached availability and the default store first, so the next probe calls the new
  // factory. The fake becomes the default only when install_store runs; before that make_entry
  // reports NoDefaultStore.
  reset_for_testing();
  set_platform_store_factory(
      [store]() -> CredentialResult<std::shared_ptr<CredentialStore>> { return std::shared_ptr<CredentialStore>(store); });
}

void use_unavailable_store(CredentialStoreError error) {
  reset_for_testing();
  set_platform_store_factory([error]() -> CredentialResult<std::shared_ptr<CredentialStore>> { return error; });
}

}  // namespace keystore::testing
