// The dashboard's first-run work against the real core: a fresh core
// claimed, Quorin's login approved by its app id and granted a new identity
// with all its contacts, a second run that changes nothing, the logins it
// must not approve, a core that another admin app owns, and no core at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>

#include "base/hex.hpp"
#include "first_run.hpp"
#include "sorv-keyslots/app_credential.hpp"
#include "sorv-testing/admin_client.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/login_fixtures.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace sorv_dashboard {
namespace {

using namespace std::chrono_literals;
using sorv_test::AdminClient;
using sorv_test::CoreProcess;

// What the tool said, for the checks and for waiting on a line.
struct Said {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& l) {
      std::lock_guard lk(m);
      lines.push_back(l);
      cv.notify_all();
    };
  }
  bool wait_for(const std::string& part, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
    });
  }
  std::vector<std::string> all() {
    std::lock_guard lk(m);
    return lines;
  }
};

// Every file under `dir` with its content and modification time.
std::map<std::string, std::pair<std::string, int64_t>> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::pair<std::string, int64_t>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    base::Bytes b;
    (void)base::read_file(e.path(), b);
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    out[e.path().string()] = {std::string(b.begin(), b.end()),
                              int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// An app that logs in the way `quorin` does, from a vault of its own, with
// the app id file that `quorin` writes beside it.
struct QuorinStandIn {
  std::filesystem::path state;
  std::shared_ptr<keyslots::AppSecrets> vault;
  std::future<sdk::ClientResult<std::unique_ptr<sdk::App>>> login;

  explicit QuorinStandIn(std::filesystem::path dir) : state(std::move(dir)) {
    vault = sorv_test::test_vault(state, "Quorin");
  }
  base::Id32 id() const { return app_credential::public_key_digest(*vault); }
  void write_id(mode_t mode = 0600) const { write_id_of(id(), mode); }
  void write_id_of(const base::Id32& id, mode_t mode = 0600) const {
    const std::string text = base::to_hex(base::ByteView(id)) + "\n";
    const auto file = state / "app-id";
    base::FileFailure failure;
    ASSERT_TRUE(base::replace_file(file, file.string() + ".tmp",
                                   base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                   failure));
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }
  void start(const std::string& socket, std::string name = "Quorin", std::vector<std::string> protocols = {"quorin"},
             bool admin = false) {
    login = std::async(std::launch::async, [=, vault = vault]() -> sdk::ClientResult<std::unique_ptr<sdk::App>> {
      auto fd = sdk::connect_local(socket);
      if (!fd.ok()) return fd.error();
      sdk::ConnectOptions o;
      o.credential = vault;
      o.protocols = protocols;
      o.admin = admin;
      return sdk::App::connect(std::move(fd).value(), name, o, std::nullopt);
    });
  }
};

struct FirstRunTest : ::testing::Test {
  FirstRunTest() { ::setenv("SORV_KEYSTORE", "off", 1); }
  CoreProcess core;
  sorv_test::TempDir dir;
  Options options() {
    Options o;
    o.socket_path = core.socket_path();
    o.quorin_state = dir / "quorin";
    o.admin_state = dir / "dashboard";
    o.identity_name = "Alice";
    o.wait_for_app = 60s;
    o.poll = 20ms;
    return o;
  }
};

TEST_F(FirstRunTest, AFreshCoreIsClaimedQuorinApprovedAndGrantedThenASecondRunChangesNothing) {
  QuorinStandIn quorin(dir / "quorin");
  quorin.write_id();
  quorin.start(core.socket_path());
  Said said;
  auto first = run(options(), said.fn());
  ASSERT_TRUE(first.ok()) << first.error().text << "\n" << core.output();
  EXPECT_TRUE(first->created_identity && first->approved && first->granted);
  auto app = quorin.login.get();
  ASSERT_TRUE(app.ok()) << app.error().display();
  auto ids = app.value()->identity_list();
  ASSERT_TRUE(ids.ok()) << ids.error().display();
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(ids->at(0).name, "Alice");
  EXPECT_TRUE(ids->at(0).privkey);
  EXPECT_TRUE(said.wait_for("created the identity \"Alice\"", 0ms));
  EXPECT_TRUE(said.wait_for("approved Quorin (app " + base::to_hex(base::ByteView(quorin.id())).substr(0, 8), 0ms));
  EXPECT_TRUE(said.wait_for("granted the identity \"Alice\" to Quorin, with all its contacts", 0ms));

  // Again, with Quorin still logged in: nothing changes, the tool's files
  // and the core's included.
  const auto tool_before = snapshot(dir / "dashboard");
  const auto core_before = snapshot(core.dir());
  Said again;
  auto second = run(options(), again.fn());
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_FALSE(second->created_identity || second->approved || second->granted);
  EXPECT_EQ(again.all(), std::vector<std::string>{"nothing to change"});
  EXPECT_EQ(snapshot(dir / "dashboard"), tool_before);
  EXPECT_EQ(snapshot(core.dir()), core_before);

  // Quorin sees every contact of the identity, as its page asks on a first
  // start: contacts made later in the dashboard reach it too.
  Said quiet;
  auto admin = connect_admin(options(), quiet.fn());
  ASSERT_TRUE(admin.ok()) << admin.error().text;
  auto shared = admin.value()->client().one_shot(
      "app.getContacts", cbor::CborValue::array({cbor::CborValue::bytes(base::ByteView(quorin.id())),
                                                 cbor::CborValue::bytes(ids->at(0).uid)}));
  ASSERT_TRUE(shared.ok()) << shared.error().display();
  const cbor::CborValue* mode = shared.value().get("mode");
  ASSERT_TRUE(mode && mode->as_text()) << shared.value().debug();
  EXPECT_EQ(*mode->as_text(), "all");
}

// Quorin, approved before it held an identity, asked for one; the grant
// answers that request, and leaves another app's request for the user.
TEST_F(FirstRunTest, AnIdentityRequestOfQuorinsIsAnsweredByTheGrant) {
  QuorinStandIn quorin(dir / "quorin");
  quorin.write_id();
  quorin.start(core.socket_path());
  // A check that fails while the login waits must not wait for it forever:
  // the core goes first, which ends the login.
  struct EndCore {
    CoreProcess& core;
    ~EndCore() { core.kill(); }
  } end_core{core};
  Said said;
  auto admin = connect_admin(options(), said.fn());
  ASSERT_TRUE(admin.ok()) << admin.error().text;
  sdk::App& core_link = *admin.value();
  auto call = [&](sdk::App& app, const char* method, cbor::CborValue args) {
    auto r = app.client().one_shot(method, std::move(args));
    EXPECT_TRUE(r.ok()) << method << ": " << r.error().display();
    return r.ok() ? std::move(r).value() : cbor::CborValue();
  };
  // Approved by hand, as a core that approves every app would.
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const cbor::CborValue pending = call(core_link, "app.pending", cbor::CborValue::array());
    ASSERT_TRUE(pending.as_array()) << pending.debug();
    if (!pending.as_array()->empty()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no pending login\n" << core.output();
    ASSERT_EQ(quorin.login.wait_for(20ms), std::future_status::timeout) << "the login ended unanswered";
  }
  call(core_link, "app.approve", cbor::CborValue::array({cbor::CborValue::bytes(base::ByteView(quorin.id()))}));
  auto app = quorin.login.get();
  ASSERT_TRUE(app.ok()) << app.error().display();
  const auto ask = [&](const char* type) {
    return call(*app.value(), "admin.request",
                cbor::CborValue::array({cbor::CborValue::text(type),
                                        cbor::CborValue::map({{cbor::CborValue::text("contacts"),
                                                               cbor::CborValue::text("all")}})}));
  };
  ask("identity");
  const cbor::CborValue other = ask("identity.contact");
  ASSERT_TRUE(other.get("id")) << other.debug();

  auto outcome = first_run(core_link, options(), said.fn());
  ASSERT_TRUE(outcome.ok()) << outcome.error().text;
  EXPECT_TRUE(outcome->granted && !outcome->approved);
  const cbor::CborValue left = call(core_link, "admin.requests", cbor::CborValue::array());
  ASSERT_TRUE(left.as_array()) << left.debug();
  ASSERT_EQ(left.as_array()->size(), 1u) << left.debug();
  EXPECT_EQ(left.as_array()->at(0).get("id")->debug(), other.get("id")->debug());
  for (const auto& line : said.all()) EXPECT_EQ(line.find("could not"), std::string::npos) << line;
}

// A pending login is approved only when it is exactly Quorin's: its id in
// a private file of this user, its name, its one protocol, no admin.
TEST_F(FirstRunTest, ALoginThatIsNotExactlyQuorinsStaysPending) {
  struct Case {
    const char* name;
    std::string login_name = "Quorin";
    std::vector<std::string> protocols = {"quorin"};
    bool admin = false;
    bool id_of_another = false;  // the file names an app that never logs in
    mode_t mode = 0600;
    std::string error;
  } cases[] = {
      {.name = "the name alone", .id_of_another = true,
       .error = "Quorin did not ask the core to log in within 2 s"},
      {.name = "another name", .login_name = "Other", .error = "calls itself \"Other\"; not approved"},
      {.name = "admin rights", .admin = true, .error = "asks for more than Quorin needs; not approved"},
      {.name = "another protocol", .protocols = {"quorin", "files"},
       .error = "asks for more than Quorin needs; not approved"},
      {.name = "a file others may write", .mode = 0620, .error = "must be a file of this user that only it may write"},
  };
  // The logins stay pending until the core goes, which ends them; only then
  // may their stand-ins (which wait for their logins) go.
  std::vector<std::unique_ptr<QuorinStandIn>> logins;
  struct EndCore {
    CoreProcess& core;
    ~EndCore() { core.kill(); }
  } end_core{core};
  int n = 0;
  for (const auto& c : cases) {
    const auto folder = dir / ("case" + std::to_string(n++));
    QuorinStandIn& login = *logins.emplace_back(std::make_unique<QuorinStandIn>(folder / "quorin"));
    if (c.id_of_another) {
      QuorinStandIn other(folder / "other");
      login.write_id_of(other.id(), c.mode);
    } else {
      login.write_id(c.mode);
    }
    login.start(core.socket_path(), c.login_name, c.protocols, c.admin);
    Options o = options();
    o.quorin_state = folder / "quorin";
    o.wait_for_app = 2s;
    Said said;
    auto done = run(o, said.fn());
    EXPECT_FALSE(done.ok()) << c.name;
    if (!done.ok()) {
      EXPECT_NE(done.error().text.find(c.error), std::string::npos) << c.name << ": " << done.error().text;
    }
    EXPECT_EQ(login.login.wait_for(0ms), std::future_status::timeout) << c.name << ": the login was decided";
  }
}

TEST_F(FirstRunTest, OnACoreAnotherAdminAppOwnsItWaitsForItsOwnApproval) {
  auto owner = AdminClient::login(core.socket_path());
  ASSERT_TRUE(owner.ok()) << owner.error().display();
  Said said;
  auto done = std::async(std::launch::async, [&] { return run(options(), said.fn()); });
  ASSERT_TRUE(said.wait_for("another admin app owns this core; waiting for it to approve \"Quorin setup\""));
  auto approved = (*owner)->approve_when_pending();
  ASSERT_TRUE(approved.ok() && approved.value() == 1);
  QuorinStandIn quorin(dir / "quorin");
  quorin.write_id();
  quorin.start(core.socket_path());
  auto outcome = done.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().text;
  EXPECT_TRUE(outcome->approved && outcome->granted);
  EXPECT_TRUE(quorin.login.get().ok());
}

TEST(AppIdTextTest, OnlyTheTextQuorinWritesIsAnId) {
  const std::string id = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::string text;
    bool is_id;
  } cases[] = {
      {"as written", id + "\n", true},
      {"without the line break", id, true},
      {"upper case", "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff\n", false},
      {"two line breaks", id + "\n\n", false},
      {"a carriage return", id + "\r\n", false},
      {"one digit short", id.substr(1) + "\n", false},
      {"a space first", " " + id, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_app_id(c.text);
    EXPECT_EQ(parsed.has_value(), c.is_id) << c.name;
    if (parsed) {
      EXPECT_EQ(base::to_hex(base::ByteView(*parsed)), id) << c.name;
    }
  }
}

TEST(DashboardProcessTest, WithoutACoreItSaysWhyInOneLineAndEndsWithStatusOne) {
  sorv_test::TempDir home;
  const std::string command = "env -i HOME=" + home.path().string() + " SORV_KEYSTORE=off " +
                              "SORV_SOCKET=" + (home / "none.sock").string() + " " + SORV_DASHBOARD_BINARY + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  EXPECT_EQ(out.rfind("sorv-dashboard: cannot reach the core at " + (home / "none.sock").string() + ": io: ", 0), 0u)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_FALSE(std::filesystem::exists(home / ".local/share/org.quorin.desktop-setup")) << "a vault without a core";
}

}  // namespace
}  // namespace sorv_dashboard
