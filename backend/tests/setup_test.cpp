// The backend set-up over a real `ds.db` store and `rendered.db`, without a
// core: the shared state's services, the document types and when they are
// declared, the order of the page methods it registers, and the three small
// methods it answers itself.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/registrations.hpp"
#include "app/setup.hpp"
#include "i18n/catalog.hpp"
#include "rendered_db.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/frames.hpp"

namespace backend {
namespace {

using namespace std::chrono_literals;
using namespace sorv_test;
using sorv_test::Bool;
using Lines = std::vector<std::string>;

// The page methods the set-up registers, from the notifier's on, in their
// order.
const std::vector<std::string> kSetupMethods = {
    "notify.viewing", "notify.clicked", "notify.test", "background.stayConnected", "background.status", "locale.set",
    "admin.request", "identity.list", "identity.get", "host.get", "profile.get", "profile.list", "discussion.list",
    "discussion.get", "discussion.getByParent", "comment.tree", "search", "channel.list", "channel.update", "card.ensure", "card.list",
    "card.open", "forum.key", "forum.announce", "forum.follow", "forum.unfollow", "forum.list", "forum.posts",
    "forum.post", "forum.comments", "forum.comment", "forum.react", "forum.statements", "forum.notes",
    "forum.withdraw", "workspace.list", "workspace.get", "workspacePublic.ensure", "videoPost.list", "album.list",
    "playlist.list", "presentation.list", "invite.list", "invite.accept", "appState.hosts", "subscription.list",
    "subscription.check", "readCursor.list", "readCursor.get", "readCursor.mark", "video.progress.get",
    "video.progress.set", "video.progress.list", "schema.temporal", "discussion.members", "backup.status",
    "backup.setup", "backup.confirm", "backup.words", "backup.export", "backup.restore", "file.ingest", "file"};

// The handles the boot hands the set-up, over a store in a fresh folder.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = services::open_store_db(rendered_.dir().path(), base::SecretBytes<32>(base::Bytes(32, 0x11).data()),
                                          {}, nullptr);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    services_ = std::move(opened).value();
  }
  void TearDown() override { i18n::set_locale("en"); }

  // Runs the set-up with standard error captured; its lines.
  Lines run_setup() {
    sorv_test::CaptureStderr err;
    setup(server_, services_, bus_, rendered_.db(), blobs_, shared_);
    return err.lines();
  }

  // One call on the page's server: its frames.
  std::vector<CborValue> call(const std::string& op, std::optional<CborValue> args) {
    RecordingSink out;
    CborValue::Map m;
    m.emplace_back(T("op"), T(op));
    if (args) m.emplace_back(T("args"), *args);
    m.emplace_back(T("id"), U(next_id_++));
    server_.handle(CborValue::map(std::move(m)), out.sink(), nullptr, session_);
    return out.frames();
  }

  testing::RenderedDb rendered_;
  services::SharedServices services_;
  sdk::RpcServer server_;
  uint64_t session_ = server_.open_session();
  uint64_t next_id_ = 1;
  std::shared_ptr<app_base::SignalBus> bus_ = std::make_shared<app_base::SignalBus>();
  std::shared_ptr<BlobStore> blobs_ = std::make_shared<BlobStore>();
  std::shared_ptr<SharedState> shared_ = std::make_shared<SharedState>();
};

TEST_F(SetupTest, TypesAreDeclaredBeforeTheReadSchemaRuns) {
  // While the test holds the database, the set-up can get no further than
  // the read schema.
  std::optional<base::FifoMutex::Guard> held(rendered_.db()->mutex().lock());
  std::thread set_up([&] { run_setup(); });
  // The set-up queuing for the database is the event: by then it has
  // declared every type it declares before the read schema. The bound is
  // only against a hang; a busy machine may take long to get there.
  auto until = std::chrono::steady_clock::now() + 300s;
  while (rendered_.db()->mutex().waiters() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(services_->store->schema_names().size(), 20u) << "the application's sixteen and the four forum types";
  for (const char* type : {"forumPost", "forumComment", "forumFollow", "forumStatement"})
    EXPECT_TRUE(services_->store->schema(type)) << type;
  held.reset();
  set_up.join();
  EXPECT_TRUE(rendered_.names("table").count("doc_fts"));
}

TEST_F(SetupTest, KeepsWhatIsAlreadyThere) {
  // A type registered before keeps its declaration; the rest are added.
  schema::SchemaDecl mine;
  mine.type = "profile";
  mine.label = {{"en", "Mine"}};
  ASSERT_TRUE(services_->store->register_schema(mine, {}).ok());
  // A services cell filled before keeps its first value.
  auto first = std::make_shared<services::Services>();
  shared_->services.set(first);

  EXPECT_EQ(run_setup(), Lines{});
  EXPECT_EQ(services_->store->schema_names().size(), 20u);
  EXPECT_EQ(services_->store->schema("profile")->label, mine.label);
  EXPECT_EQ(shared_->services.get(), std::optional(first));

  auto fresh = std::make_shared<SharedState>();
  shared_ = fresh;
  run_setup();
  EXPECT_EQ(fresh->services.get(), std::optional(services_)) << "an empty cell gets the services";
}

TEST_F(SetupTest, RegistersThePageMethodsInTheirOrder) {
  run_setup();
  // The table names every place, built or not, in the page's order.
  std::vector<std::string> places, built;
  for (const auto& place : registrations())
    for (auto name : place.methods) {
      places.emplace_back(name);
      if (place.add) built.emplace_back(name);
    }
  EXPECT_EQ(places, kSetupMethods);
  // The server holds exactly the built ones, in that order.
  EXPECT_EQ(server_.method_names(), built);
  for (const char* name : {"background.stayConnected", "background.status", "locale.set"})
    EXPECT_NE(std::find(built.begin(), built.end(), name), built.end()) << name;
}

TEST_F(SetupTest, ServesTheForumMethodsTogetherRightAfterTheCards) {
  run_setup();
  const std::vector<std::string> forum = {"forum.key",      "forum.announce", "forum.follow",     "forum.unfollow",
                                          "forum.list",     "forum.posts",    "forum.post",       "forum.comments",
                                          "forum.comment",  "forum.react",    "forum.statements", "forum.notes",
                                          "forum.withdraw"};
  // What the server holds before the forum methods: every built method
  // whose place comes before them, the last of them at card.open's place
  // or before it.
  std::vector<std::string> before;
  for (const auto& place : registrations()) {
    if (place.methods.front() == "forum.key") break;
    if (place.add)
      for (auto name : place.methods) before.emplace_back(name);
  }
  std::vector<std::string> expected = before;
  expected.insert(expected.end(), forum.begin(), forum.end());
  const auto names = server_.method_names();
  ASSERT_GE(names.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(expected.size())), expected);
  const auto card_open = std::find(kSetupMethods.begin(), kSetupMethods.end(), "card.open");
  ASSERT_NE(card_open, kSetupMethods.end());
  EXPECT_EQ(std::vector<std::string>(card_open + 1, card_open + 1 + static_cast<long>(forum.size())), forum);
}

TEST_F(SetupTest, ARefusedFullTextIndexStopsNoRegistration) {
  rendered_.exec("CREATE TABLE other (x); CREATE INDEX doc_fts ON other(x);");
  EXPECT_EQ(run_setup(), Lines{"[search] create doc_fts: there is already an index named doc_fts"});
  std::vector<std::string> built;
  for (const auto& place : registrations())
    if (place.add) built.insert(built.end(), place.methods.begin(), place.methods.end());
  EXPECT_EQ(server_.method_names(), built);
}

TEST_F(SetupTest, BackgroundMethodsReportNoBackgroundMode) {
  run_setup();
  const std::string unsupported = wire(M({{"supported", Bool(false)}, {"active", Bool(false)}}));
  struct Case {
    const char* method;
    std::optional<CborValue> args;
    Lines lines;
  };
  const Case cases[] = {
      {"background.stayConnected", A({Bool(true)}), {"[background] stayConnected(true) requested"}},
      {"background.stayConnected", A({Bool(false)}), {"[background] stayConnected(false) requested"}},
      {"background.stayConnected", A(), {"[background] stayConnected(false) requested"}},
      {"background.stayConnected", std::nullopt, {"[background] stayConnected(false) requested"}},
      {"background.stayConnected", M({{"enabled", Bool(true)}}), {"[background] stayConnected(false) requested"}},
      {"background.stayConnected", A({T("true")}), {"[background] stayConnected(false) requested"}},
      {"background.status", std::nullopt, {}},
      {"background.status", A({Bool(true), I(3)}), {}},
      {"background.status", T("x"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.args ? c.args->debug() : "-"));
    sorv_test::CaptureStderr err;
    auto frames = call(c.method, c.args);
    EXPECT_EQ(err.lines(), c.lines);
    ASSERT_EQ(frames.size(), 1u);
    const CborValue* ack = payload(frames[0], "ack");
    ASSERT_NE(ack, nullptr) << frames[0].debug();
    EXPECT_EQ(wire(*ack), unsupported);
  }
}

TEST_F(SetupTest, LocaleSetAnswersTheLanguageNowInUse) {
  run_setup();
  struct Case {
    std::optional<CborValue> args;
    std::optional<std::string> answer;  // none: refused
  };
  const Case cases[] = {
      {A({T("fi")}), "fi"}, {A({T("de")}), "en"}, {A({T("fi-FI"), I(1)}), "fi"},
      {A(), std::nullopt},  {A({I(5)}), std::nullopt}, {std::nullopt, std::nullopt},
      {M({{"tag", T("fi")}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args ? c.args->debug() : "-");
    i18n::set_locale("en");
    auto frames = call("locale.set", c.args);
    ASSERT_EQ(frames.size(), 1u);
    if (c.answer) {
      const CborValue* ack = payload(frames[0], "ack");
      ASSERT_NE(ack, nullptr) << frames[0].debug();
      EXPECT_EQ(wire(*ack), wire(T(*c.answer)));
      EXPECT_EQ(i18n::current_locale(), *c.answer);
    } else {
      const CborValue* err = payload(frames[0], "err");
      ASSERT_NE(err, nullptr) << frames[0].debug();
      EXPECT_EQ(wire(*err), wire(M({{"code", I(400)}, {"msg", T("locale.set([tag])")}})));
      EXPECT_EQ(i18n::current_locale(), "en") << "a refused call changes nothing";
    }
  }
}

}  // namespace
}  // namespace backend
