// New-message notifications from rendered comments: which comments raise
// one, under which discussion, with which texts, and how the identities the
// core lists are kept. A real `rendered.db` holds the discussion, comment
// and profile rows; the core is scripted and the notification server is a
// recording sink. The clocks are the test's: the service starts at one hour.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/hex.hpp"
#include "i18n/catalog.hpp"
#include "notify/new_message.hpp"
#include "page_server.hpp"
#include "render/hook.hpp"
#include "search/fts.hpp"
#include "rendered_db.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/recording_sink.hpp"
#include "sorv-testing/scripted_core.hpp"
#include "sorv-testing/test_env.hpp"
#include "statement_trace.hpp"

namespace backend {
namespace new_message_test {
namespace {

using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::Bool;
using sorv_test::F;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;

// Feeds comments to the notification service, directly or through the render hook, and checks the
// toasts that reach a recording sink. A comment's parent is resolved to a discussion through
// `rendered.db`, its author to a name through the profile rows and then the core's identity list,
// and the result goes to the notifier, whose delivery runs on a queue. Tests therefore drain that
// queue before they look at the sink. The later tests go through the hook, where a worker's queue
// comes before the delivery queue and has to be drained first.
constexpr int64_t kStart = 3600000;  // the fake wall clock at its start

base::Bytes id(uint8_t fill) {
  auto h = sorv_test::Id(fill);
  return base::Bytes(h.begin(), h.end());
}
// Bytes inside a row's JSON are an object holding hex. The lookups compare that hex text, so two
// bytes of 1 would be {"__buf":"0101"}.
std::string buf(const base::Bytes& b) { return "{\"__buf\":\"" + base::to_hex(b) + "\"}"; }

// Hashes of rows the fixture inserts: two discussions here, and below them a chain in which
// `kAnswerToAnswer` points to `kAnswer` and that to `kTrip`.
const base::Bytes kTrip = id(0xd1), kUnnamed = id(0xd2);
const base::Bytes kAnswer = id(0xc1), kAnswerToAnswer = id(0xc2), kBadParent = id(0xc3);
// Each uid is 32 bytes of one value. They differ in where a name can be found: profile, core, both
// or neither.
const base::Bytes kOwn(32, 1), kBob(32, 2), kAnn(32, 3), kBlank(32, 4), kNobody(32, 5), kTwice(32, 6);

// `created` is a CBOR value rather than a number so that cases can pass text or a float. An absent
// `created` or `text` leaves the key out of the map, which is not the same as an empty text.
CborValue comment(const base::Bytes& author, const base::Bytes& parent, std::optional<CborValue> created,
                  std::optional<std::string> text = "hi") {
  std::vector<std::pair<std::string, CborValue>> f{{"uid", B(author)}, {"parent", B(parent)}};
  if (created) f.emplace_back("createdAt", *created);
  if (text) f.emplace_back("comment", T(*text));
  return M(std::move(f));
}
CborValue at_start(const base::Bytes& author, const base::Bytes& parent, std::optional<std::string> text = "hi") {
  return comment(author, parent, I(kStart), std::move(text));
}

// `n` counts copies, so a two-byte character repeated 200 times gives 400 bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class NewMessageTest : public ::testing::Test {
 protected:
  NewMessageTest() {
    // Has to precede any service, since a service takes its start time from the clock and the
    // cases are measured against `kStart`.
    env_.use_fake_clock();
    // One column layout does for all three tables: the lookups use only `hash` and what they
    // extract from `content`.
    for (const char* table : {"discussion", "comment", "profile"})
      db_.exec(std::string("CREATE TABLE ") + table +
               " (hash BLOB PRIMARY KEY, uid BLOB, luid BLOB, parent BLOB, createdAt INTEGER, updatedAt INTEGER,"
               " content TEXT NOT NULL)");
    put("discussion", kTrip, R"({"name":"Trip"})");
    put("discussion", kUnnamed, R"({"topic":"no name"})");
    put("comment", kAnswer, "{\"parent\":" + buf(kTrip) + "}");
    put("comment", kAnswerToAnswer, "{\"parent\":" + buf(kAnswer) + "}");
    // "zz" is not hex, so the parent can't be turned back into a hash.
    put("comment", kBadParent, R"({"parent":{"__buf":"zz"}})");
    // The profile's own hash differs from the uid in its content, and authors are looked up by the
    // latter.
    put("profile", id(0x01), "{\"uid\":" + buf(kBob) + ",\"alias\":\"Bobby\"}");
    put("profile", id(0x02), "{\"uid\":" + buf(kAnn) + ",\"firstname\":\"Ann\"}");
    // A blank alias is still not NULL, so the SQL returns it and the service has to pass over it.
    // `kBlank` then gets the core's name; `kNobody`, which the core doesn't list either, ends as
    // "Someone".
    put("profile", id(0x03), "{\"uid\":" + buf(kBlank) + ",\"alias\":\"  \"}");
    put("profile", id(0x04), "{\"uid\":" + buf(kNobody) + ",\"alias\":\"  \"}");
    // `privkey` marks the user's own identity, whose comments raise nothing. `kTwice` is listed
    // twice to settle which name counts: the later one.
    core_.set("identity.list", A({M({{"uid", B(kOwn)}, {"privkey", Bool(true)}, {"name", T("Me")}}),
                                  M({{"uid", B(kBob)}, {"name", T("Bob of the core")}}),
                                  M({{"uid", B(kBlank)}, {"name", T("Blank of the core")}}),
                                  M({{"uid", B(kTwice)}, {"name", T("First")}}),
                                  M({{"uid", B(kTwice)}, {"name", T("Later")}})}));
    services_->app = core_.link;
  }

  // The JSON goes into the SQL literal unescaped, so it must not contain a single quote.
  void put(const std::string& table, const base::Bytes& hash, const std::string& json) {
    db_.exec("INSERT INTO " + table + " (hash, content) VALUES (x'" + base::to_hex(hash) + "', '" + json + "')");
  }

  // Hands over whatever `sink_` points to at this moment; replacing `sink_` afterwards doesn't
  // reach the service already made.
  std::shared_ptr<notify::NotifyService> fresh_service() {
    return notify::create_service(nullptr, services_, db_.db(), sink_);
  }

  // The toasts shown for `comments`, handled by a fresh service.
  std::vector<sorv_test::RecordingToastSink::Shown> shown_for(const std::vector<CborValue>& comments) {
    // Replaced before the service is made, so that each call counts its toasts from zero.
    sink_ = std::make_shared<sorv_test::RecordingToastSink>();
    auto service = fresh_service();
    notify::notification_thread_body(comments, *service);
    // Delivery is asynchronous; without the drain the list could be read before the toast arrives.
    service->notifier->delivery().drain();
    return sink_->shown();
  }

  sorv_test::CaptureStderr quiet_;
  sorv_test::TestEnv env_;
  // Needs `env_` constructed before it, so the two must keep this order.
  sorv_test::UseEnv use_{env_};
  testing::RenderedDb db_;
  sorv_test::ScriptedCore core_;
  services::SharedServices services_ = std::make_shared<services::Services>();
  std::shared_ptr<sorv_test::RecordingToastSink> sink_ = std::make_shared<sorv_test::RecordingToastSink>();
};

TEST_F(NewMessageTest, WhichCommentsRaiseWhatNotification) {
  struct Case {
    std::string name;
    CborValue comment;
    std::string title;  // empty: nothing shown
    std::string body;
  };
  const std::string e = "\xC3\xA9";  // two bytes, one character
  // A creation time counts from the start on, after truncation: 3600000.9 becomes 3600000 and
  // passes, 3599999.5 becomes 3599999 and doesn't. A parent is followed through one comment at
  // most, so an answer to an answer is dropped. Text is cut by characters, not bytes: 160 stay
  // whole, while 161 become 159 plus the ellipsis, 160 again.
  const std::vector<Case> cases = {
      {"created at the start", at_start(kBob, kTrip), "New message in Trip", "Bobby: hi"},
      {"a millisecond older", comment(kBob, kTrip, I(kStart - 1)), "", ""},
      {"no time", comment(kBob, kTrip, std::nullopt), "", ""},
      {"time as text", comment(kBob, kTrip, T("3600000")), "", ""},
      {"float truncated up to the start", comment(kBob, kTrip, F(kStart + 0.9)), "New message in Trip", "Bobby: hi"},
      {"float truncated below the start", comment(kBob, kTrip, F(kStart - 0.5)), "", ""},
      {"own identity", at_start(kOwn, kTrip), "", ""},
      {"author not bytes", M({{"uid", T("bob")}, {"parent", B(kTrip)}, {"createdAt", I(kStart)}}), "", ""},
      {"parent not bytes", M({{"uid", B(kBob)}, {"parent", T("trip")}, {"createdAt", I(kStart)}}), "", ""},
      {"unknown parent", at_start(kBob, id(0x77)), "", ""},
      {"answer to a comment", at_start(kBob, kAnswer), "New message in Trip", "Bobby: hi"},
      {"answer to an answer", at_start(kBob, kAnswerToAnswer), "", ""},
      {"parent comment with bad hex", at_start(kBob, kBadParent), "", ""},
      {"discussion without name", at_start(kBob, kUnnamed), "New message in Discussion", "Bobby: hi"},
      {"160 characters", at_start(kBob, kTrip, repeat("a", 160)), "New message in Trip", "Bobby: " + repeat("a", 160)},
      {"161 characters", at_start(kBob, kTrip, repeat("a", 161)), "New message in Trip",
       "Bobby: " + repeat("a", 159) + "\u2026"},
      {"200 two-byte characters", at_start(kBob, kTrip, repeat(e, 200)), "New message in Trip",
       "Bobby: " + repeat(e, 159) + "\u2026"},
      {"no text", at_start(kBob, kTrip, std::nullopt), "New message in Trip", "Bobby"},
      {"empty text", at_start(kBob, kTrip, ""), "New message in Trip", "Bobby"},
      {"blank alias, name from the core", at_start(kBlank, kTrip), "New message in Trip", "Blank of the core: hi"},
      {"blank alias, unknown to the core", at_start(kNobody, kTrip), "New message in Trip", "Someone: hi"},
      {"first name only", at_start(kAnn, kTrip), "New message in Trip", "Ann: hi"},
      {"two core entries for one uid", at_start(kTwice, kTrip), "New message in Trip", "Later: hi"},
      {"message-format characters", at_start(kBob, kTrip, "{count} # }"), "New message in Trip", "Bobby: {count} # }"},
  };
  for (const auto& c : cases) {
    auto shown = shown_for({c.comment});
    if (c.title.empty()) {
      EXPECT_TRUE(shown.empty()) << c.name;
      continue;
    }
    // Stops the test here, because the next lines index the first toast.
    ASSERT_EQ(shown.size(), 1u) << c.name;
    EXPECT_EQ(shown[0].request.title, c.title) << c.name;
    EXPECT_EQ(shown[0].request.body, c.body) << c.name;
  }
}

TEST_F(NewMessageTest, AnAnswerIsShownUnderItsDiscussion) {
  auto service = fresh_service();
  notify::notification_thread_body({at_start(kBob, kAnswer)}, *service);
  service->notifier->delivery().drain();
  // The entry is filed under the discussion's hash, so reading or viewing the discussion also
  // covers answers to its comments.
  EXPECT_TRUE(service->notifier->entry(kTrip).has_value());
  EXPECT_FALSE(service->notifier->entry(kAnswer).has_value());
}

TEST_F(NewMessageTest, TheCoresIdentitiesAreKeptTenSeconds) {
  auto service = fresh_service();
  // Tells whether this one comment added a toast. The sink is shared by the whole test, so the
  // sizes before and after are compared.
  auto handle = [&](const CborValue& c) {
    const size_t before = sink_->shown().size();
    notify::notification_thread_body({c}, *service);
    service->notifier->delivery().drain();
    return sink_->shown().size() > before;
  };
  // No toast means the identity list was fetched and named the author as the user's own.
  EXPECT_FALSE(handle(at_start(kOwn, kTrip)));
  EXPECT_EQ(core_.calls("identity.list"), 1);

  // The core stops answering: the cached answer still holds.
  core_.fail("identity.list", 503, "core unreachable");
  // One millisecond short of the ten seconds, so the failing core isn't asked and the call count
  // stays at 1.
  env_.advance(std::chrono::milliseconds(9999));
  EXPECT_FALSE(handle(at_start(kOwn, kTrip)));
  EXPECT_EQ(core_.calls("identity.list"), 1);

  // Ten seconds on, the failed refresh leaves nobody the user's own.
  env_.advance(std::chrono::milliseconds(1));
  // Created at the start yet handled ten seconds later: the age check is against the service's
  // start, not the present time.
  EXPECT_TRUE(handle(at_start(kOwn, kTrip)));
  EXPECT_EQ(core_.calls("identity.list"), 2);
  // ... and is kept like an answer.
  env_.advance(std::chrono::seconds(9));
  // Nine seconds after the failed refresh, which is still within its own ten seconds, so there is
  // no third call.
  EXPECT_TRUE(handle(at_start(kOwn, kTrip)));
  EXPECT_EQ(core_.calls("identity.list"), 2);

  // An answer that is not an array names no own identity either.
  core_.set("identity.list", M({{"uid", B(kOwn)}, {"privkey", Bool(true)}}));
  // Now 19 seconds after the last fetch, which forces a new one. The reply is a bare map, and its
  // `privkey` has no effect.
  env_.advance(std::chrono::seconds(10));
  EXPECT_TRUE(handle(at_start(kOwn, kTrip)));
  EXPECT_EQ(core_.calls("identity.list"), 3);
}

TEST_F(NewMessageTest, WithoutProfilesTheCoresNameIsUsed) {
  // The profile lookup now fails as a statement instead of finding no row, and the name still
  // falls through to the core's. Bob's alias "Bobby" would show if the profile were used.
  db_.exec("DROP TABLE profile");
  auto shown = shown_for({at_start(kBob, kTrip)});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].request.body, "Bob of the core: hi");
}

TEST_F(NewMessageTest, MessagesOfOneDiscussionFoldInTheUsersLanguage) {
  struct Case {
    std::string locale;
    std::string title;
    std::string fold;
  };
  const std::string before = i18n::current_locale();
  for (const Case& c : std::vector<Case>{{"en", "New message in Trip", "2 new messages"},
                                         {"fi", "Uusi viesti: Trip", "2 uutta viesti\xC3\xA4"}}) {
    i18n::set_locale(c.locale);
    // Two authors in one discussion: folding goes by discussion, not by author.
    auto shown = shown_for({at_start(kBob, kTrip, "one"), comment(kAnn, kTrip, I(kStart + 5), "two")});
    ASSERT_EQ(shown.size(), 2u) << c.locale;
    EXPECT_EQ(shown[1].request.title, c.title);
    // The second toast takes the place of the first by naming its id, so the user sees one toast
    // with a count.
    EXPECT_EQ(shown[1].request.replaces_id, shown[0].server_id);
    // The body carries only the newest message, followed by the count of both.
    EXPECT_EQ(shown[1].request.body, "Ann: two\n" + c.fold);
  }
  i18n::set_locale(before);
}

TEST_F(NewMessageTest, TheDiscussionOnScreenRaisesNothing) {
  auto service = fresh_service();
  // Suppression needs both: the discussion being viewed and the window having focus. A suppressed
  // message leaves no entry, so it doesn't count towards a later fold.
  service->notifier->set_viewing(kTrip);
  service->notifier->set_focused(true);
  notify::notification_thread_body({at_start(kBob, kTrip)}, *service);
  service->notifier->delivery().drain();
  EXPECT_TRUE(sink_->shown().empty());
  EXPECT_FALSE(service->notifier->entry(kTrip).has_value());

  // The discussion is still the viewed one; losing focus alone is enough for the toast to appear.
  service->notifier->set_focused(false);
  notify::notification_thread_body({at_start(kBob, kTrip)}, *service);
  service->notifier->delivery().drain();
  EXPECT_EQ(sink_->shown().size(), 1u);
}

TEST_F(NewMessageTest, AnEditedCommentIsNotifiedAgain) {
  auto service = fresh_service();
  // Same author, parent and creation time with a new text. Nothing recognises it as already
  // notified, so it counts as a second message in the discussion's entry.
  CborValue edited = at_start(kBob, kTrip, "hi again");
  notify::notification_thread_body({at_start(kBob, kTrip)}, *service);
  notify::notification_thread_body({edited}, *service);
  service->notifier->delivery().drain();
  ASSERT_EQ(sink_->shown().size(), 2u);
  EXPECT_EQ(service->notifier->entry(kTrip)->count, 2u);
  EXPECT_EQ(sink_->shown()[1].request.body, "Bobby: hi again\n2 new messages");
}

TEST_F(NewMessageTest, TheLookupsRunTheirExactStatements) {
  // Set up before the service, so a statement run while creating it would also show in the
  // comparison.
  testing::StatementTrace trace(db_.db());
  auto service = fresh_service();
  notify::notification_thread_body({at_start(kBob, kAnswer)}, *service);
  // The parent is first tried as a discussion and misses, then its comment row gives the next
  // hash, which is tried as a discussion again. The author's name comes last. The comparison is by
  // exact text, line breaks and indentation included.
  const std::vector<std::string> want = {
      "SELECT json_extract(content, '$.name') FROM discussion WHERE hash = ?",
      "SELECT json_extract(content, '$.parent.__buf') FROM comment WHERE hash = ?",
      "SELECT json_extract(content, '$.name') FROM discussion WHERE hash = ?",
      "SELECT COALESCE(json_extract(content, '$.alias'),\n"
      "                         TRIM(COALESCE(json_extract(content, '$.firstname'), '') || ' ' ||\n"
      "                              COALESCE(json_extract(content, '$.lastname'), '')))\n"
      "           FROM profile WHERE json_extract(content, '$.uid.__buf') = ? LIMIT 1",
  };
  EXPECT_EQ(trace.statements(), want);
}

// ---- the render hook's hand-over

store::RenderRow upsert(const std::string& table, uint8_t fill, CborValue doc) {
  // The document is built by dereferencing the map, so `doc` has to be a CBOR map; `M({})` serves
  // for rows whose content doesn't matter.
  return store::RenderRow{store::RenderRow::Upsert{table, sorv_test::Id(fill), domain::Document(*doc.as_map())}};
}
store::RenderRow remove(const std::string& table, uint8_t fill) {
  return store::RenderRow{store::RenderRow::Delete{table, sorv_test::Id(fill)}};
}

class NotificationHandOverTest : public NewMessageTest {
 protected:
  // Runs after the base constructor, so the discussion, comment and profile tables already exist
  // by then.
  NotificationHandOverTest() { search::ensure_fts(db_.db()); }
  store::RenderHandler hook(std::shared_ptr<notify::NotifyService> service) {
    // The wrapped handler accepts every batch, which leaves the hook's own work to be tested. The
    // service comes through a function that may return null.
    return render::render_hook(
        db_.db(), [](std::span<const store::RenderRow>) -> base::Status { return {}; },
        [service] { return service; });
  }
  static base::Status render(const store::RenderHandler& h, std::vector<store::RenderRow> rows) {
    // The span only views `rows`, which lives until this call returns; that suffices because the
    // handler is run right here.
    return h(std::span<const store::RenderRow>(rows));
  }
};

TEST_F(NotificationHandOverTest, EachBatchsCommentsReachTheOneWorkerInOrder) {
  auto service = fresh_service();
  std::mutex lock;
  std::vector<std::vector<std::string>> batches;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Takes the place of the service's own worker and records texts instead of notifying. It blocks
  // on `released`, so hook calls that return before the release can't have waited for it.
  service->worker = std::make_shared<notify::BatchWorker>([&](const notify::BatchWorker::Batch& b) {
    released.wait();
    std::vector<std::string> texts;
    // Both results are dereferenced, so each comment upserted in this test must carry a text.
    for (const auto& doc : b) texts.push_back(*doc.get("comment")->as_text());
    std::lock_guard lk(lock);
    batches.push_back(texts);
  });
  auto h = hook(service);
  // The hook returns while the worker is held.
  ASSERT_TRUE(render(h, {upsert("comment", 1, at_start(kBob, kTrip, "a")), upsert("discussion", 2, M({})),
                         remove("comment", 3), upsert("comment", 4, at_start(kBob, kTrip, "b"))})
                  .ok());
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(render(h, {upsert("comment", 5, at_start(kBob, kTrip, std::to_string(i))), remove("comment", 6)}).ok());
  // A batch without an upserted comment must not reach the worker, not even as an empty one.
  ASSERT_TRUE(render(h, {upsert("discussion", 7, M({})), remove("comment", 8)}).ok());
  // Must come before the drain, which would otherwise wait for a worker that is itself waiting.
  release.set_value();
  service->worker->drain();

  EXPECT_EQ(service->worker->threads_started(), 1);
  // The first batch mixes four rows, of which only the two comment upserts remain, in their order.
  // With the 20 single ones that makes 21 entries, and none for the last batch.
  std::vector<std::vector<std::string>> want = {{"a", "b"}};
  for (int i = 0; i < 20; ++i) want.push_back({std::to_string(i)});
  EXPECT_EQ(batches, want);
}

TEST_F(NotificationHandOverTest, WithoutTheServiceNothingIsQueued) {
  auto h = hook(nullptr);
  EXPECT_TRUE(render(h, {upsert("comment", 1, at_start(kBob, kTrip))}).ok());
}

TEST_F(NotificationHandOverTest, ARenderedCommentIsShownAndReadingWithdrawsIt) {
  auto service = fresh_service();
  auto h = hook(service);
  ASSERT_TRUE(render(h, {upsert("comment", 1, at_start(kBob, kTrip, "hello"))}).ok());
  // The worker has to finish first, since it is what puts the toast on the delivery queue; in the
  // other order the second drain could find nothing yet.
  service->worker->drain();
  service->notifier->delivery().drain();
  ASSERT_EQ(sink_->shown().size(), 1u);
  EXPECT_EQ(sink_->shown()[0].request.body, "Bobby: hello");

  db_.exec(
      "CREATE TABLE readCursor (hash BLOB PRIMARY KEY, uid BLOB, discussionHash BLOB, lastReadTime INTEGER,"
      " createdAt INTEGER, updatedAt INTEGER)");
  // The user's own cursor stands at `kStart`, exactly the comment's creation time, so a message as
  // old as the cursor counts as read.
  ASSERT_TRUE(render(h, {upsert("readCursor", 9,
                                M({{"uid", B(kOwn)}, {"discussionHash", B(kTrip)}, {"lastReadTime", I(kStart)}}))})
                  .ok());
  service->notifier->delivery().drain();
  // The id closed is the one the sink gave out for the toast, and the entry goes with it, so the
  // next message starts a new count.
  EXPECT_EQ(sink_->closed(), (std::vector<uint32_t>{sink_->shown()[0].server_id}));
  EXPECT_FALSE(service->notifier->entry(kTrip).has_value());
}

}  // namespace
}  // namespace new_message_test
}  // namespace backend
