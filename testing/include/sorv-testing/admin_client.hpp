// An admin app for tests against a running core: it asks for the admin
// permission (the first one claims a fresh core), approves or denies apps
// waiting in quarantine, creates identities, grants them to apps and sets
// which contacts an app may reach.
//
// Thread safety: one test thread calls it at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sorv-sdk/app.hpp"
#include "sorv-testing/login_fixtures.hpp"

namespace sorv_test {

struct CreatedIdentity {
  base::Bytes uid;
  base::Bytes data;       // the genesis document's bytes
  cbor::CborValue signed_;  // the core's signature list of the genesis
};

class AdminClient {
 public:
  // Logs in over `socket_path` with a fixed credential of its own.
  static sdk::ClientResult<std::unique_ptr<AdminClient>> login(const std::string& socket_path);

  sdk::App& app() { return *app_; }
  // Approves every app waiting now; how many were approved.
  sdk::ClientResult<int> approve_pending();
  // Waits (up to `limit`) until some app is pending, then approves all.
  sdk::ClientResult<int> approve_when_pending(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The same with app.deny: the core refuses those apps' logins.
  sdk::ClientResult<int> deny_pending();
  sdk::ClientResult<int> deny_when_pending(std::chrono::milliseconds limit = std::chrono::seconds(10));
  sdk::ClientResult<CreatedIdentity> create_identity(const std::string& name);
  sdk::ClientStatus grant(const base::Id32& app_id, base::ByteView uid);
  // Lets the app `app_id` reach every contact of `uid` (mode "all").
  sdk::ClientStatus set_contacts(const base::Id32& app_id, base::ByteView uid);

 private:
  // Decides every app waiting now with `method`; how many were decided.
  sdk::ClientResult<int> decide_pending(const char* method);
  sdk::ClientResult<int> decide_when_pending(const char* method, std::chrono::milliseconds limit);

  std::unique_ptr<sdk::App> app_;
};

}  // namespace sorv_test
