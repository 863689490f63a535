/*
 * Drives the admin side of a core from tests: it logs in over the local socket with the admin
 * option set, then sends one-shot requests that decide pending apps, create identities and grant
 * access. login() hands out an object whose app_ is already connected, and the other methods send
 * through it. Approving and denying share one pass over the pending list and one polling loop
 * around it, and differ in the request name. Failed calls come back as client errors for the
 * caller to check.
 */
#include "sorv-testing/admin_client.hpp"

#include <thread>

namespace sorv_test {

sdk::ClientResult<std::unique_ptr<AdminClient>> AdminClient::login(const std::string& socket_path) {
  auto fd = sdk::connect_local(socket_path);
  if (!fd.ok()) return fd.error();
  sdk::ConnectOptions options;
  options.credential = test_credential(0xad);
  options.protocols = {"admin"};
  options.admin = true;
  auto app = sdk::App::connect(std::move(fd).value(), "test-admin", options, std::nullopt);
  if (!app.ok()) return app.error();
  auto admin = std::unique_ptr<AdminClient>(new AdminClient());
  admin->app_ = std::move(app).value();
  return admin;
}

// Makes one pass over the list and returns how many entries were decided; 0 when none is pending.
// An error on one entry ends the pass, and the decisions already made stay in force.
sdk::ClientResult<int> AdminClient::decide_pending(const char* method) {
  auto pending = app_->client().one_shot("app.pending", cbor::CborValue::array());
  if (!pending.ok()) return pending.error();
  int decided = 0;
  if (const auto* list = pending->as_array()) {
    for (const auto& entry : *list) {
      const auto* id = entry.get("appId");
      if (!id || !id->as_bytes()) continue;
      auto r = app_->client().one_shot(method, cbor::CborValue::array({*id}));
      if (!r.ok()) return r.error();
      ++decided;
    }
  }
  return decided;
}

sdk::ClientResult<int> AdminClient::decide_when_pending(const char* method, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto n = decide_pending(method);
    // The deadline is checked after the attempt, so even a limit of 0 makes one pass. Running out
    // of time returns 0 decided, not an error; a failed request ends the wait at once.
    if (!n.ok() || n.value() > 0 || std::chrono::steady_clock::now() > until) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

sdk::ClientResult<int> AdminClient::approve_pending() { return decide_pending("app.approve"); }
sdk::ClientResult<int> AdminClient::approve_when_pending(std::chrono::milliseconds limit) {
  return decide_when_pending("app.approve", limit);
}
sdk::ClientResult<int> AdminClient::deny_pending() { return decide_pending("app.deny"); }
sdk::ClientResult<int> AdminClient::deny_when_pending(std::chrono::milliseconds limit) {
  return decide_when_pending("app.deny", limit);
}

sdk::ClientResult<CreatedIdentity> AdminClient::create_identity(const std::string& name) {
  auto r = app_->client().one_shot("identity.create", cbor::CborValue::array({cbor::CborValue::text(name)}));
  if (!r.ok()) return r.error();
  const auto* uid = r->get("uid");
  const auto* data = r->get("data");
  const auto* sig = r->get("signed");
  // uid and data must be byte strings, while signed may be of any type and is passed on as it
  // came.
  if (!uid || !uid->as_bytes() || !data || !data->as_bytes() || !sig)
    return sdk::ClientError::decode("identity.create answer: " + r->debug());
  return CreatedIdentity{*uid->as_bytes(), *data->as_bytes(), *sig};
}

sdk::ClientStatus AdminClient::grant(const base::Id32& app_id, base::ByteView uid) {
  auto r = app_->client().one_shot("app.grantIdentity",
                                    cbor::CborValue::array({cbor::CborValue::bytes(base::ByteView(app_id)),
                                                            cbor::CborValue::bytes(uid)}));
  if (!r.ok()) return r.error();
  // A false answer and one that is not a boolean both count as refused.
  if (const auto* b = r->as_bool(); !b || !*b) return sdk::ClientError::decode("app.grantIdentity refused");
  return {};
}

sdk::ClientStatus AdminClient::set_contacts(const base::Id32& app_id, base::ByteView uid) {
  using cbor::CborValue;
  auto r = app_->client().one_shot(
      "app.setContacts",
      CborValue::array({CborValue::bytes(base::ByteView(app_id)), CborValue::bytes(uid),
                        CborValue::map({{CborValue::text("mode"), CborValue::text("all")}})}));
  if (!r.ok()) return r.error();
  if (const auto* b = r->as_bool(); !b || !*b) return sdk::ClientError::decode("app.setContacts refused");
  return {};
}

}  // namespace sorv_test
