// The app API's own methods and the login decisions seen through it: access
// classes, the method table, quarantine with admin approval, a full service
// registry, and admin requests.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>

#include "api_fixture.h"
#include "app/api.h"
#include "app/app_server.h"
#include "app/login.h"
#include "store/apps_db.h"
#include "store/host_key.h"

using namespace sorvtest;

namespace {

// Method names of `methods` in map order, with their args / doc presence.
struct Listed {
  std::string name;
  bool has_args, has_doc;
  std::string args, doc;
};

std::vector<Listed> listed_methods(const Bytes& data) {
  std::vector<Listed> out;
  CborParser p;
  CborValue root, it;
  if (cbor_parser_init(data.data(), data.size(), 0, &p, &root) != CborNoError || !cbor_value_is_map(&root)) return out;
  cbor_value_enter_container(&root, &it);
  while (!cbor_value_at_end(&it)) {
    Listed l{};
    size_t n = 0;
    const char* k = sorv_cbor_value_text_ptr(&it, &n);
    l.name.assign(k, n);
    cbor_value_advance(&it);
    CborValue v;
    if (cbor_value_map_find_value(&it, "args", &v) == CborNoError && cbor_value_is_text_string(&v)) {
      l.has_args = true;
      const char* t = sorv_cbor_value_text_ptr(&v, &n);
      l.args.assign(t, n);
    }
    if (cbor_value_map_find_value(&it, "doc", &v) == CborNoError && cbor_value_is_text_string(&v)) {
      l.has_doc = true;
      const char* t = sorv_cbor_value_text_ptr(&v, &n);
      l.doc.assign(t, n);
    }
    cbor_value_advance(&it);
    out.push_back(l);
  }
  return out;
}

}  // namespace

TEST(ApiCore, VersionMethodsAndPermissionsByAccessClass) {
  ApiCore c({"-Q"});
  ASSERT_TRUE(c.started) << c.t.out;
  ApiApp admin(c, "admin");
  ApiApp plain(c, "plain");
  ASSERT_EQ(admin.login({"quorin"}, true), "approved");
  ASSERT_EQ(plain.login({"quorin"}, false), "approved");

  Reply v = plain.call("version");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.data(), (Bytes{0x6F, 'v', '0', '.', '2', '.', '0', '-', '4', '5', '-', 'g', '1', '5', '5', '6'}));

  // Admin-only methods refuse an ordinary app before reading anything.
  for (const char* op : {"methods", "host.config", "app.list", "identity.create", "dht.status", "admin.requests"}) {
    Reply r = plain.call(op);
    EXPECT_EQ(r.code(), 403) << op;
    EXPECT_EQ(r.msg(), "Admin permission required") << op;
  }
  // Any-class methods answer an ordinary app.
  for (const char* op : {"permissions", "host.get", "identity.list", "peer.pins"}) EXPECT_TRUE(plain.call(op).ok()) << op;

  Reply m = admin.call("methods");
  ASSERT_TRUE(m.ok()) << m.msg();
  auto methods = listed_methods(m.data());
  ASSERT_EQ(methods.size(), 70u);
  // Registration order: slots 0..7, then 9, 11, 8, 10, then 12..69.
  const std::vector<std::string> order = {
      "methods",
      "signals",
      "version",
      "permissions",
      "peer.send",
      "peer.pin",
      "peer.unpin",
      "peer.pins",
      "identity.signer.create",
      "identity.signer.add",
      "identity.export",
      "identity.signer.remove",
      "identity.sign",
      "identity.verify",
      "identity.verifyGenesis",
      "identity.verifyRaw",
      "identity.verify.response",
      "identity.create",
      "identity.list",
      "identity.get",
      "identity.update",
      "identity.remove",
      "identity.contact.list",
      "identity.contact.import",
      "identity.contact.request.send",
      "identity.contact.request.list",
      "identity.contact.request.accept",
      "identity.contact.request.decline",
      "identity.contact.add",
      "identity.join.enable",
      "identity.join.disable",
      "connection.list",
      "connection.pool",
      "connection.apps",
      "connection.disconnect",
      "connection.connect",
      "connection.disconnectAll",
      "connection.check",
      "ice.list",
      "utp.list",
      "relay.list",
      "relay.add",
      "relay.remove",
      "nearby.list",
      "nearby.clear",
      "nearby.announce",
      "nearby.contactRequest",
      "dht.bootstrap",
      "dht.status",
      "dht.announce",
      "dht.search",
      "dht.mutable.list",
      "host.config",
      "host.get",
      "host.setName",
      "host.skipConnectionAcl",
      "app.list",
      "app.remove",
      "app.pending",
      "app.approve",
      "app.deny",
      "app.grantIdentity",
      "app.revokeIdentity",
      "app.setAdmin",
      "app.peers",
      "app.setContacts",
      "app.getContacts",
      "admin.request",
      "admin.response",
      "admin.requests"};
  for (size_t i = 0; i < order.size(); i++) EXPECT_EQ(methods[i].name, order[i]) << i;
  std::set<std::string> unique;
  for (auto& l : methods) unique.insert(l.name);
  EXPECT_EQ(unique.size(), 70u);
  auto find = [&](const std::string& n) {
    for (auto& l : methods)
      if (l.name == n) return l;
    return Listed{};
  };
  EXPECT_TRUE(find("methods").has_args);
  EXPECT_FALSE(find("methods").has_doc);
  EXPECT_TRUE(find("signals").has_args);
  EXPECT_FALSE(find("signals").has_doc);
  EXPECT_FALSE(find("host.config").has_args);
  EXPECT_FALSE(find("host.config").has_doc);
  EXPECT_EQ(find("peer.pin").doc, "Pin a peer — keep connected.");
  EXPECT_EQ(find("identity.join.enable").args, "(uid: Uid, opts?: { ttl?: int }): { code: string, expires: int, ttl: int }");
  EXPECT_EQ(find("admin.requests").args, "(): [{ id, appId, requestType, appName, access? }]");

  Reply perm = plain.call("permissions");
  EXPECT_EQ(perm.boolean("admin"), 0);
  EXPECT_EQ(perm.array_size("identities"), 0u);

  Reply unknown = plain.call("no.such.method");
  EXPECT_EQ(unknown.code(), 8);
}

TEST(ApiCore, QuarantinedAppWaitsForTheAdminsDecision) {
  ApiCore c;
  ASSERT_TRUE(c.started) << c.t.out;
  ApiApp admin(c, "dashboard");
  // The first admin app on a fresh core claims it.
  ASSERT_EQ(admin.login({"quorin"}, true), "approved");
  EXPECT_TRUE(c.t.printed("app auth: dashboard approved: first admin app claims the core (admin)\n"));
  admin.subscribe();

  struct Case {
    bool approve;
    std::string final_status;
  };
  for (const Case& k : {Case{true, "approved"}, Case{false, "denied"}}) {
    ApiApp app(c, k.approve ? "good" : "bad");
    ASSERT_EQ(app.login({"chat"}, false), "pending");
    ASSERT_TRUE(admin.wait_signal("app.pending"));
    Reply pending = admin.call("app.pending");
    ASSERT_EQ(pending.array_size(""), 1u);
    EXPECT_EQ(pending.bytes("0.appId"), app.app.app_id());
    EXPECT_EQ(pending.text("0.name"), k.approve ? "good" : "bad");
    EXPECT_EQ(pending.text("0.protocols.0"), "chat");
    EXPECT_EQ(pending.boolean("0.admin"), 0);

    Bytes id = app.app.app_id();
    Reply decided = admin.call(k.approve ? "app.approve" : "app.deny",
                               [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, id.data(), 32); });
    EXPECT_EQ(decided.boolean(""), 1);
    ASSERT_EQ(app.wait_auth(), k.final_status);
    if (k.approve) {
      EXPECT_TRUE(app.finish_ready());
      EXPECT_TRUE(app.call("version").ok());
    } else {
      std::string reason;
      find_text(app.last_auth, "auth.reason", &reason);
      EXPECT_EQ(reason, "denied by the user");
    }
    // Deciding again: nothing is pending any more.
    Reply again = admin.call("app.approve", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, id.data(), 32); });
    EXPECT_EQ(again.code(), 404);
    EXPECT_EQ(again.msg(), "No pending app with that id");
  }

  // A denied app stays denied at its next login.
  Reply list = admin.call("app.list");
  ASSERT_EQ(list.array_size(""), 3u);
  EXPECT_EQ(list.text("2.name"), "bad");
  EXPECT_EQ(list.boolean("2.denied"), 1);
}

// Links that never finish their login are closed once the deadline has
// passed, so they cannot hold the slots for ever; an app waiting in
// quarantine keeps its link, but only a bounded number may wait at once,
// and one that is refused has the full deadline to read why.
TEST(ApiCore, UnfinishedLoginsEndAtTheDeadlineAndQuarantineIsBounded) {
  ApiCore c;
  ASSERT_TRUE(c.started) << c.t.out;
  ApiApp admin(c, "dashboard");
  ASSERT_EQ(admin.login({"quorin"}, true), "approved");

  // Ways of holding a slot without logging in.
  ApiApp silent(c, "silent");  // connected, sends nothing
  ApiApp half(c, "half");      // the preamble and part of a frame header
  Bytes b = kPreamble;
  b.insert(b.end(), {0x20, 0x00, 0x00});
  ASSERT_TRUE(half.send_bytes(b));
  ApiApp hello_only(c, "hello");  // a hello, never the auth
  Bytes h = kPreamble;
  Bytes f = frame(hello_only.app.hello());
  h.insert(h.end(), f.begin(), f.end());
  ASSERT_TRUE(hello_only.send_bytes(h));
  ApiApp waiting(c, "waiting");
  ASSERT_EQ(waiting.login({"chat"}), "pending");

  const int deadline_s = static_cast<int>(SORV_APP_LOGIN_DEADLINE_MS / 1000);
  c.run_seconds(deadline_s - 1);
  for (ApiApp* a : {&silent, &half, &hello_only, &waiting, &admin}) EXPECT_TRUE(a->drain()) << a->app.name;
  c.run_seconds(1);
  for (ApiApp* a : {&silent, &half, &hello_only}) EXPECT_TRUE(a->wait_closed()) << a->app.name;
  EXPECT_TRUE(waiting.drain());
  EXPECT_TRUE(c.t.printed("did not log in within 10000 ms — closing it\n")) << c.t.out;
  EXPECT_TRUE(admin.call("version").ok());

  // The quarantine holds a bounded number; the next app is refused, signed,
  // with the reason.
  std::vector<std::unique_ptr<ApiApp>> queue;
  for (int i = 1; i < SORV_APP_PENDING_MAX; i++) {
    queue.push_back(std::make_unique<ApiApp>(c, "queued" + std::to_string(i)));
    ASSERT_EQ(queue.back()->login({"chat"}), "pending") << i;
  }
  ApiApp turned(c, "turned");
  ASSERT_EQ(turned.login({"chat"}), "denied");
  std::string reason;
  find_text(turned.last_auth, "auth.reason", &reason);
  EXPECT_EQ(reason, "too many apps are waiting for approval; try again later");
  EXPECT_TRUE(turned.app.core_sig_valid(turned.last_auth));
  EXPECT_TRUE(c.t.printed("app auth: turned refused: 5 apps already wait for an admin app's approval\n")) << c.t.out;

  // Refused links end at the deadline too; the waiting ones stay.
  c.run_seconds(deadline_s);
  EXPECT_TRUE(turned.wait_closed());
  EXPECT_TRUE(waiting.drain());
  for (auto& q : queue) EXPECT_TRUE(q->drain());

  // An app denied by the admin long after it connected can still read the
  // answer; its link ends one deadline later.
  Bytes id = queue[0]->app.app_id();
  EXPECT_EQ(admin.call("app.deny", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, id.data(), 32); }).boolean(""), 1);
  ASSERT_EQ(queue[0]->wait_auth(), "denied");
  c.run_seconds(deadline_s - 1);
  EXPECT_TRUE(queue[0]->drain());
  c.run_seconds(1);
  EXPECT_TRUE(queue[0]->wait_closed());

  // With room in the quarantine again, a newcomer may wait there.
  ApiApp next(c, "next");
  EXPECT_EQ(next.login({"chat"}), "pending");
}

TEST(ApiCore, SameKeyTwiceAndAFullRegistryAreRefusedWithAReason) {
  ApiCore c({"-Q"});
  ASSERT_TRUE(c.started) << c.t.out;
  std::vector<std::unique_ptr<ApiApp>> apps;
  for (int i = 0; i < SORV_SERVICES; i++) {
    apps.push_back(std::make_unique<ApiApp>(c, "app" + std::to_string(i)));
    ASSERT_EQ(apps.back()->login(), "approved") << i;
  }
  // The same key while the first is logged in.
  ApiApp twin(c, "app0");
  memcpy(twin.app.pk, apps[0]->app.pk, 32);
  memcpy(twin.app.sk, apps[0]->app.sk, 64);
  ASSERT_EQ(twin.login(), "denied");
  std::string reason;
  find_text(twin.last_auth, "auth.reason", &reason);
  EXPECT_EQ(reason, "this app is already connected");
  EXPECT_TRUE(twin.app.core_sig_valid(twin.last_auth));

  // An eleventh app: the registry has no room; it is told so, signed.
  ApiApp extra(c, "extra");
  ASSERT_EQ(extra.login(), "denied");
  find_text(extra.last_auth, "auth.reason", &reason);
  EXPECT_EQ(reason, "too many apps are connected to sorv-core");
  EXPECT_TRUE(extra.app.core_sig_valid(extra.last_auth));
  Bytes ready;
  EXPECT_FALSE(extra.wait_frame(
      [](const Bytes& p) {
        std::string s;
        return find_text(p, "signal", &s);
      },
      &ready, 20));

  // Once one leaves, a newcomer gets in.
  apps[3]->disconnect();
  for (int i = 0; i < 5; i++) c.pass();
  ApiApp later(c, "later");
  EXPECT_EQ(later.login(), "approved");
}

TEST(ApiCore, AdminRequestsReachOnlyTheirAskerAndAreBounded) {
  ApiCore c({"-Q"});
  ASSERT_TRUE(c.started);
  ApiApp admin(c, "admin");
  ApiApp a(c, "alpha");
  ApiApp b(c, "beta");
  ASSERT_EQ(admin.login({"quorin"}, true), "approved");
  ASSERT_EQ(a.login(), "approved");
  ASSERT_EQ(b.login(), "approved");
  admin.subscribe();
  a.subscribe();
  b.subscribe();

  Reply r1 = a.call("admin.request", [](sorv_cbor_writer& w) {
    sorv_cbor_writer_add_text(&w, "storage");
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_text(&w, "why", "backup");
    sorv_cbor_writer_end(&w);
  });
  Reply r2 = b.call("admin.request", [](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, "camera"); });
  EXPECT_EQ(r1.integer("id"), 1);
  EXPECT_EQ(r2.integer("id"), 2);
  Reply sig;
  ASSERT_TRUE(admin.wait_signal("admin.request", &sig));
  EXPECT_EQ(sig.integer("1.id"), 1);
  EXPECT_EQ(sig.text("1.requestType"), "storage");
  EXPECT_EQ(sig.text("1.appName"), "alpha");
  EXPECT_EQ(sig.text("1.access.why"), "backup");
  EXPECT_EQ(sig.bytes("1.appId"), a.app.app_id());

  Reply listed = admin.call("admin.requests");
  EXPECT_EQ(listed.array_size(""), 2u);

  EXPECT_TRUE(admin.call("admin.response", [](sorv_cbor_writer& w) {
                     sorv_cbor_writer_add_raw(&w, cbor_int(1).data(), cbor_int(1).size());
                     sorv_cbor_writer_add_raw(&w, kTrue.data(), 1);
                     sorv_cbor_writer_add_text(&w, "granted");
                   })
                  .ok());
  Reply resp;
  ASSERT_TRUE(a.wait_signal("admin.response", &resp));
  EXPECT_EQ(resp.integer("1.id"), 1);
  EXPECT_EQ(resp.text("1.message"), "granted");
  EXPECT_EQ(resp.boolean("1.success"), 1);
  EXPECT_FALSE(b.has_signal("admin.response"));
  EXPECT_EQ(admin.call("admin.requests").array_size(""), 1u);
  Reply gone = admin.call("admin.response", [](sorv_cbor_writer& w) {
    sorv_cbor_writer_add_raw(&w, cbor_int(1).data(), cbor_int(1).size());
    sorv_cbor_writer_add_raw(&w, kFalse.data(), 1);
  });
  EXPECT_EQ(gone.code(), 404);
  EXPECT_EQ(gone.msg(), "Request not found");

  struct Case {
    std::string type;
    int code;
    std::string msg;
  };
  for (const Case& k : {Case{std::string(31, 't'), 0, ""}, Case{std::string(32, 't'), 400, "Invalid type length"},
                        Case{"", 400, "Invalid type length"}}) {
    Reply r = b.call("admin.request", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, k.type.c_str()); });
    if (k.code == 0) {
      EXPECT_TRUE(r.ok()) << k.type.size();
    } else {
      EXPECT_EQ(r.code(), k.code);
      EXPECT_EQ(r.msg(), k.msg);
    }
  }
  // An access map too large for the signal is refused, not silently lost.
  std::string big(600, 'x');
  Reply huge = b.call("admin.request", [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_add_text(&w, "files");
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_text(&w, "paths", big.c_str());
    sorv_cbor_writer_end(&w);
  });
  EXPECT_EQ(huge.code(), 400);
  EXPECT_EQ(huge.msg(), "Argument 1 (access) too large");

  // One app cannot queue questions without bound.
  int accepted = 0;
  Reply last;
  for (int i = 0; i < 20; i++) {
    last = b.call("admin.request", [](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, "spam"); });
    if (last.ok()) accepted++;
  }
  EXPECT_LT(accepted, 20);
  EXPECT_EQ(last.code(), 400);
  EXPECT_EQ(last.msg(), "Too many pending admin requests");

  // Requests of an app that left are dropped.
  size_t before = admin.call("admin.requests").array_size("");
  b.disconnect();
  for (int i = 0; i < 5; i++) c.pass();
  EXPECT_EQ(admin.call("admin.requests").array_size(""), before - 16);
}

TEST(ApiCore, HostSettingsAndAppRights) {
  ApiCore c({"-Q"});
  ASSERT_TRUE(c.started);
  ApiApp admin(c, "admin");
  ApiApp plain(c, "plain");
  ASSERT_EQ(admin.login({"quorin"}, true), "approved");
  ASSERT_EQ(plain.login(), "approved");

  struct NameCase {
    size_t len;
    int code;
  };
  for (NameCase k : {NameCase{47, 0}, NameCase{48, 400}}) {
    std::string name(k.len, 'h');
    Reply r = admin.call("host.setName", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, name.c_str()); });
    if (k.code) {
      EXPECT_EQ(r.code(), 400);
      EXPECT_EQ(r.msg(), "Name too long");
    } else {
      EXPECT_EQ(r.boolean("success"), 1);
      EXPECT_EQ(plain.call("host.get").text("name"), name);
    }
  }
  Reply hg = plain.call("host.get");
  uint8_t hid[32];
  sorv_core_get_host_id(c.core(), hid);
  EXPECT_EQ(hg.bytes("hid"), Bytes(hid, hid + 32));
  EXPECT_EQ(hg.integer("port"), sorv_core_get_node_port(c.core()));

  Reply acl = admin.call("host.skipConnectionAcl", [](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, "true"); });
  EXPECT_EQ(acl.code(), 306);
  acl = admin.call("host.skipConnectionAcl", [](sorv_cbor_writer& w) { sorv_cbor_writer_add_raw(&w, kTrue.data(), 1); });
  EXPECT_EQ(acl.text("msg"), "Warning: the core is set to insecure state!");
  EXPECT_EQ(c.core()->claim, 1);

  Bytes admin_id = admin.app.app_id(), plain_id = plain.app.app_id();
  auto set_admin = [&](const Bytes& id, bool flag) {
    return admin.call("app.setAdmin", [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, id.data(), 32);
      sorv_cbor_writer_add_raw(&w, flag ? kTrue.data() : kFalse.data(), 1);
    });
  };
  Reply last = set_admin(admin_id, false);
  EXPECT_EQ(last.code(), 400);
  EXPECT_EQ(last.msg(), "Cannot remove admin from the last admin app");
  EXPECT_EQ(set_admin(plain_id, true).boolean(""), 1);
  EXPECT_EQ(set_admin(admin_id, false).boolean(""), 1);

  Reply self = admin.call("app.remove", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, admin_id.data(), 32); });
  EXPECT_EQ(self.msg(), "Cannot remove yourself");
  // Removing a running app ends its service: its later requests get no answer.
  Reply removed = admin.call("app.remove", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, plain_id.data(), 32); });
  EXPECT_EQ(removed.boolean(""), 1);
  int id = plain.send_request("version");
  Bytes none;
  EXPECT_FALSE(plain.wait_frame([id](const Bytes& p) { return ApiApp::reply_to(p, id); }, &none, 30));
  EXPECT_EQ(admin.call("app.list").array_size(""), 1u);
}

TEST(ApiCore, ApprovalIntoAFullRegistryIsRefusedWithAReason) {
  ApiCore c;
  ASSERT_TRUE(c.started);
  ApiApp admin(c, "admin");
  ASSERT_EQ(admin.login({"quorin"}, true), "approved");
  std::vector<std::unique_ptr<ApiApp>> apps;
  for (int i = 0; i <= SORV_SERVICES - 1; i++) {
    apps.push_back(std::make_unique<ApiApp>(c, "app" + std::to_string(i)));
    ApiApp& app = *apps.back();
    // The eleventh still waits in quarantine while the registry is full.
    ASSERT_EQ(app.login({"chat"}), "pending") << i;
    Bytes id = app.app.app_id();
    EXPECT_EQ(admin.call("app.approve", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, id.data(), 32); }).boolean(""), 1);
    std::string status = app.wait_auth();
    if (i < SORV_SERVICES - 1) {
      ASSERT_EQ(status, "approved") << i;
      ASSERT_TRUE(app.finish_ready());
    } else {
      EXPECT_EQ(status, "denied");
      std::string reason;
      find_text(app.last_auth, "auth.reason", &reason);
      EXPECT_EQ(reason, "too many apps are connected to sorv-core");
    }
  }
}

TEST(ApiCore, EveryMethodAnswersMalformedArguments) {
  ApiCore c({"-Q"});
  ASSERT_TRUE(c.started);
  ApiApp admin(c, "admin");
  ApiApp plain(c, "plain");
  ASSERT_EQ(admin.login({"quorin"}, true), "approved");
  ASSERT_EQ(plain.login(), "approved");
  auto methods = listed_methods(admin.call("methods").data());
  ASSERT_EQ(methods.size(), 70u);
  Bytes id32(32, 0x5A);
  // Each argument list is tried on every method, by an admin and by an ordinary app.
  const std::vector<ArgsFn> shapes = {
      nullptr,
      [](sorv_cbor_writer& w) { sorv_cbor_writer_add_raw(&w, kNull.data(), 1); },
      [](sorv_cbor_writer& w) {
        Bytes big = cbor_int(INT64_MIN);
        for (int i = 0; i < 6; i++) sorv_cbor_writer_add_raw(&w, big.data(), big.size());
      },
      [](sorv_cbor_writer& w) {
        for (int i = 0; i < 6; i++) sorv_cbor_writer_add_text(&w, "");
      },
      [&](sorv_cbor_writer& w) {
        for (int i = 0; i < 6; i++) sorv_cbor_writer_add_bytes(&w, id32.data(), i % 2 ? 31 : 32);
      },
      [&](sorv_cbor_writer& w) {
        for (int i = 0; i < 6; i++) {
          sorv_cbor_writer_begin_map_item(&w);
          sorv_cbor_writer_put_bytes(&w, "luid", id32.data(), 32);
          sorv_cbor_writer_put_text(&w, "mode", "allow");
          sorv_cbor_writer_put_int(&w, "ttl", -1);
          sorv_cbor_writer_begin_array(&w, "hosts");
          sorv_cbor_writer_add_text(&w, "x");
          sorv_cbor_writer_end(&w);
          sorv_cbor_writer_end(&w);
        }
      },
      // An indefinite-length (chunked) byte string where buffers are read.
      [](sorv_cbor_writer& w) {
        const Bytes chunked = {0x5F, 0x41, 0x01, 0x41, 0x02, 0xFF};
        for (int i = 0; i < 6; i++) sorv_cbor_writer_add_raw(&w, chunked.data(), chunked.size());
      },
  };
  int answered = 0, asked = 0;
  for (const auto& m : methods) {
    if (m.name == "app.remove" || m.name == "connection.disconnectAll") continue;  // would end the test's own setup
    for (ApiApp* app : {&admin, &plain}) {
      for (const auto& shape : shapes) {
        int id = app->send_request(m.name.c_str(), shape);
        Bytes f;
        asked++;
        if (app->wait_frame([id](const Bytes& p) { return ApiApp::reply_to(p, id, true); }, &f, 200)) {
          answered++;
        } else {
          ADD_FAILURE() << m.name << " gave no answer";
        }
      }
    }
  }
  EXPECT_EQ(answered, asked);
  EXPECT_TRUE(admin.call("version").ok());
}

// A call that fails several checks is answered by the first: the caller's
// class, then the DHT's state, then the id arguments in order (with the
// grant right after the first), then the identity's existence; a handler's
// own checks come only after these.
TEST(ApiCore, ChecksFailInTheirFixedOrder) {
  ApiCore c({"-Q"});
  ASSERT_TRUE(c.started);
  ApiApp admin(c, "admin");
  ApiApp plain(c, "plain");
  ASSERT_EQ(admin.login({"quorin"}, true), "approved");
  ASSERT_EQ(plain.login(), "approved");
  const Bytes id(32, 0x5A), short_id(31, 0x5A);
  auto ids = [](std::vector<Bytes> list) {
    return ArgsFn([list](sorv_cbor_writer& w) {
      for (const Bytes& b : list) sorv_cbor_writer_add_bytes(&w, b.data(), b.size());
    });
  };
  const ArgsFn text_first = [](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, "x"); };
  struct Case {
    const char* op;
    bool as_admin;
    ArgsFn args;
    int code;
    const char* msg;
  };
  const Case cases[] = {
      // Caller's class before any argument.
      {"identity.remove", false, text_first, 403, "Admin permission required"},
      {"dht.search", false, text_first, 403, "Admin permission required"},
      // The DHT's state before the argument.
      {"dht.search", true, text_first, 500, "DHT not initialized."},
      // Not a byte string, and a byte string of the wrong length, where the texts differ.
      {"identity.remove", true, text_first, 400, "Argument 1 (uid) must be Buffer(32)"},
      {"identity.remove", true, ids({short_id}), 400, "Argument 1 (uid) must be 32 bytes"},
      {"identity.update", true, text_first, 400, "Argument 1 must be Buffer(32)"},
      {"identity.export", true, ids({short_id}), 8, "Missing export uid argument, expecting Buffer(32)"},
      // Later ids after earlier ones, and existence only after all of them.
      {"identity.signer.remove", true, ids({id, short_id}), 400, "Argument 2 (signerId) must be 32 bytes"},
      {"identity.signer.remove", true, ids({id, id}), 404, "Identity not found"},
      {"identity.contact.request.accept", true, ids({id, short_id}), 345, "Invalid ruid."},
      {"nearby.contactRequest", true, ids({id, id, short_id}), 307, "Argument 3 not Buffer(32)."},
      {"app.grantIdentity", true, ids({short_id, short_id}), 400, "Argument 0 must be ssid Buffer(32)"},
      // The grant right after the first id, before the later arguments are read.
      {"peer.pin", false, ids({id, short_id}), 403, "Identity not granted"},
      {"peer.pin", false, text_first, 400, "Argument 0 must be luid Buffer(32)"},
      {"identity.sign", false, ids({id}), 403, "Identity not granted"},
      // An existing-identity check for a method whose handler checks more.
      {"identity.join.enable", true, ids({id}), 404, "Identity not found"},
  };
  for (const Case& k : cases) {
    Reply r = (k.as_admin ? admin : plain).call(k.op, k.args);
    EXPECT_EQ(r.code(), k.code) << k.op << (k.as_admin ? " (admin)" : "");
    EXPECT_EQ(r.msg(), k.msg) << k.op << (k.as_admin ? " (admin)" : "");
  }
}

// Who hears which signal: three apps logged in to one core, each subscribed
// to `signals`; the broadcast functions reach admin apps (and, for
// "identity", apps holding an identity), the direct one reaches one app.
// The audience is decided at the moment each signal is sent.
namespace signal_audience_test {

using sorvtest::Bytes;
using sorvtest::TestApp;

namespace {

struct Wire {
  static inline std::map<int, Bytes> out;
  static ssize_t read(sorv_core_ctx*, int, void*, size_t) {
    errno = EAGAIN;
    return -1;
  }
  static ssize_t write(sorv_core_ctx*, int sock, const void* d, size_t n) {
    auto* p = static_cast<const uint8_t*>(d);
    out[sock].insert(out[sock].end(), p, p + n);
    return static_cast<ssize_t>(n);
  }
  static void close(sorv_core_ctx*, int) {}
};

struct SignalAudience : ::testing::Test {
  sorvtest::TestCore t;
  static inline const sorv_app_transport_ops ops = {SORV_TRANSPORT_CUSTOM, nullptr, nullptr, Wire::read,
                                                    Wire::write,           Wire::close, nullptr};
  TestApp admin, plain, holder;

  void SetUp() override {
    Wire::out.clear();
    uint8_t seed[32] = {11};
    sorv_core_set_host_seed(t.core, seed);
    t.core->approve_all_apps = 1;
    sorv_api_init(t.core);
    ASSERT_EQ(sorv_app_transport_add_ops(t.core, &ops, ""), 0);
    admin.name = "admin";
    plain.name = "plain";
    holder.name = "holder";
    ASSERT_TRUE(log_in(0, admin, true));
    ASSERT_TRUE(log_in(1, plain, false));
    ASSERT_TRUE(log_in(2, holder, false));
    for (int slot = 0; slot < 3; slot++) subscribe(slot);
  }

  void feed(int slot, const Bytes& bytes) {
    sorv_app_frame_parse(t.core, slot, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

  bool log_in(int slot, TestApp& app, bool as_admin) {
    if (sorv_app_slot_take(t.core, 100 + slot, 0) != slot) return false;
    Bytes b = sorvtest::kPreamble;
    Bytes f = sorvtest::frame(app.hello());
    b.insert(b.end(), f.begin(), f.end());
    feed(slot, b);
    auto frames = sorvtest::split_frames(Wire::out[100 + slot]);
    if (frames.empty() || !app.read_core_hello(frames.back())) return false;
    feed(slot, sorvtest::frame(app.auth({"quorin"}, as_admin)));
    feed(slot, sorvtest::frame(sorvtest::ready_frame_payload()));
    std::string status;
    frames = sorvtest::split_frames(Wire::out[100 + slot]);
    return frames.size() >= 3 && sorvtest::find_text(frames[1], "auth.status", &status) && status == "approved";
  }

  void subscribe(int slot) {
    feed(slot, sorvtest::frame(sorvtest::cbor_map([](sorv_cbor_writer& w) {
      sorv_cbor_writer_put_text(&w, "op", "signals");
      sorv_cbor_writer_put_int(&w, "id", 41);
    })));
  }

  // Names of the signals each slot received since the last call, in order;
  // the subscription's own first answer ("ok") is left out.
  std::vector<std::string> signals_of(int slot) {
    std::vector<std::string> names;
    for (const Bytes& p : sorvtest::split_frames(Wire::out[100 + slot])) {
      sorv_cbor_reader r;
      CborValue v;
      if (sorv_cbor_reader_find(&r, p.data(), p.size(), "sig", &v) != 0) continue;
      std::string name;
      if (sorvtest::find_text(p, "data.0", &name) && name != "ok") names.push_back(name);
    }
    Wire::out[100 + slot].clear();
    return names;
  }
  void forget_output() {
    for (int slot = 0; slot < 3; slot++) Wire::out[100 + slot].clear();
  }
};

}  // namespace

TEST_F(SignalAudience, BroadcastsReachAdminsAndIdentityHoldersOnly) {
  forget_output();
  sorv_app_record* rec = sorv_app_record_find(t.core, holder.app_id().data());
  ASSERT_NE(rec, nullptr);
  rec->identities[0][0] = 1;
  rec->identity_count = 1;

  sorv_signals_emit(t.core, "connection");
  sorv_signals_emit_identity(t.core, "identity");
  sorv_signals_emit_to_app(t.core, plain.app_id().data(), "identity");

  struct Want {
    int slot;
    std::vector<std::string> names;
  };
  for (const Want& w : {Want{0, {"connection", "identity"}}, Want{1, {"identity"}}, Want{2, {"identity"}}}) {
    EXPECT_EQ(signals_of(w.slot), w.names) << "slot " << w.slot;
  }

  // The audience is read when the signal is sent: without its identity the
  // holder hears nothing more.
  rec->identity_count = 0;
  sorv_signals_emit_identity(t.core, "identity");
  EXPECT_EQ(signals_of(0), std::vector<std::string>{"identity"});
  EXPECT_TRUE(signals_of(1).empty());
  EXPECT_TRUE(signals_of(2).empty());
}

// An app with several subscriptions (its signal pump and a page's relay)
// hears a signal meant for it on each of them; other apps hear nothing.
TEST_F(SignalAudience, ASignalForOneAppReachesEachOfItsSubscriptions) {
  for (int id : {42, 43}) {
    feed(1, sorvtest::frame(sorvtest::cbor_map([id](sorv_cbor_writer& w) {
      sorv_cbor_writer_put_text(&w, "op", "signals");
      sorv_cbor_writer_put_int(&w, "id", id);
    })));
  }
  forget_output();
  sorv_signals_emit_to_app(t.core, plain.app_id().data(), "identity");

  std::map<int64_t, int> heard;  // subscription id -> "identity" items
  for (const Bytes& p : sorvtest::split_frames(Wire::out[101])) {
    std::string name;
    int64_t sig = 0;
    if (!sorvtest::find_text(p, "data.0", &name) || name != "identity") continue;
    sorv_cbor_reader r;
    CborValue v;
    ASSERT_EQ(sorv_cbor_reader_find(&r, p.data(), p.size(), "sig", &v), 0);
    ASSERT_EQ(sorv_cbor_value_get_int64(&v, &sig), 0);
    heard[sig]++;
  }
  EXPECT_EQ(heard, (std::map<int64_t, int>{{41, 1}, {42, 1}, {43, 1}}));
  EXPECT_TRUE(signals_of(0).empty());
  EXPECT_TRUE(signals_of(2).empty());
}

}  // namespace signal_audience_test
