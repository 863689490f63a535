// An in-memory credential store for tests. Entries are named like the
// platform store names them (by the option "target" when given, else by
// service and user); every operation can be made to fail with any
// CredentialStoreError, or to throw, to exercise the vault's error paths.
//
// Thread safety: all methods lock; the fake may be used from worker threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sorv-keyslots/keystore.hpp"

namespace keystore::testing {

enum class Op { MakeEntryWithOptions, MakeEntry, SetSecret, UpdateAttributes, GetAttributes, GetSecret };

class FakeCredentialStore : public CredentialStore, public std::enable_shared_from_this<FakeCredentialStore> {
 public:
  struct Stored {
    std::optional<base::Bytes> secret;
    Attributes attributes;
  };

  // The next calls of `op` fail with `error` (until cleared).
  void fail(Op op, CredentialStoreError error);
  // The next calls of `op` throw.
  void throw_on(Op op);
  void clear_failures();

  // Direct access to what is stored, by entry name.
  std::map<std::string, Stored> entries() const;
  void put(const std::string& name, Stored stored);
  static std::string name_of(const std::string& service, const std::string& user, const Attributes& options);

  CredentialResult<std::unique_ptr<CredentialEntry>> make_entry(const std::string& service, const std::string& user,
                                                                const Attributes& options) override;
  CredentialResult<std::unique_ptr<CredentialEntry>> make_entry(const std::string& service,
                                                                const std::string& user) override;

  // Called by entries.
  std::optional<CredentialStoreError> check(Op op);
  mutable std::mutex mutex;
  std::map<std::string, Stored> stored;

 private:
  std::map<Op, CredentialStoreError> failures_;
  std::map<Op, bool> throws_;
};

// Installs `store` as what install_store makes, and forgets availability.
void use_fake_store(std::shared_ptr<FakeCredentialStore> store);
// Makes install_store fail with `error` (the Secret Service unreachable).
void use_unavailable_store(CredentialStoreError error);

}  // namespace keystore::testing
