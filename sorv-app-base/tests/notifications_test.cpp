// The desktop notifier and its toast delivery against a recording sink in
// place of the session's notification server, and the page's notification
// methods.
#include <gtest/gtest.h>

#include <atomic>

#include "sorv-app-base/notifications.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/frames.hpp"
#include "sorv-testing/recording_sink.hpp"

namespace notifications {
namespace {

using base::Bytes;
using sorv_test::A;
using sorv_test::I;
using sorv_test::M;
using sorv_test::payload;
using sorv_test::T;
using sorv_test::U;
using sorv_test::RecordingToastSink;

// The counter is atomic so that a raise on another thread can be counted without a lock.
class CountingHost final : public WindowHost {
 public:
  void raise_main() override { ++raised; }
  std::atomic<int> raised{0};
};

// Each Fixture has its own notifier and sink, so toast ids start at 1 again in every test. The
// callback keeps the fixture's address, so a Fixture must not be copied or moved.
struct Fixture {
  std::shared_ptr<RecordingToastSink> sink = std::make_shared<RecordingToastSink>();
  std::shared_ptr<CountingHost> host = std::make_shared<CountingHost>();
  std::mutex opened_lock;
  std::vector<Bytes> opened;
  // What the notifier's table held for the tag when on_open ran.
  std::vector<bool> entry_at_open;
  std::shared_ptr<Notifier> notifier;

  Fixture() {
    NotifierConfig config;
    config.app_name = "Quorin";
    config.app_id = "org.example.quorin";
    // The callback reads the `notifier` member, which is set only once `create` has returned, so
    // nothing may be opened before then. It also calls `entry()` from inside the callback, which
    // requires that the notifier not be holding its table's lock at that point.
    notifier = Notifier::create(config, [this](const Bytes& tag) {
      std::lock_guard lk(opened_lock);
      opened.push_back(tag);
      entry_at_open.push_back(notifier->entry(tag).has_value());
    }, sink);
    notifier->set_window_host(host);
  }
  // Work still queued could run the callback, which uses the lock and vectors here. Draining
  // finishes it while those members still exist.
  ~Fixture() { notifier->delivery().drain(); }

  // Draining before returning means the sink has already recorded the toast, if there is one, when
  // the test looks.
  void notify(const Bytes& tag, int64_t time, std::string body = "hello") {
    Notification n;
    n.title = "New message";
    n.body = std::move(body);
    n.fold = [](uint32_t count) { return "+" + std::to_string(count) + " more"; };
    n.time = time;
    notifier->notify(tag, n);
    notifier->delivery().drain();
  }
  // Returns a copy made under the lock, so the caller can compare it while callbacks go on.
  std::vector<Bytes> opened_tags() {
    std::lock_guard lk(opened_lock);
    return opened;
  }
};

// The two tags differ from their first byte on, so their toast tags differ as well and neither
// replaces the other.
const Bytes kTag = Bytes(32, 0xab);
const Bytes kOther = Bytes(32, 0xcd);

TEST(NotifierTest, TheViewedItemIsSuppressedOnlyWhileTheWindowHasTheFocus) {
  sorv_test::CaptureStderr quiet;
  Fixture f;
  f.notifier->set_viewing(kTag);
  f.notifier->set_focused(true);
  // A suppressed notification leaves no trace: no toast, no entry and no count. That is why the
  // later one for the same tag has count 1 and no fold line.
  f.notify(kTag, 10);
  EXPECT_TRUE(f.sink->shown().empty());
  EXPECT_FALSE(f.notifier->entry(kTag).has_value());
  // Another item shows while focused.
  f.notify(kOther, 10);
  EXPECT_EQ(f.sink->shown().size(), 1u);

  f.notifier->set_focused(false);
  f.notify(kTag, 11);
  ASSERT_EQ(f.sink->shown().size(), 2u);
  EXPECT_EQ(f.sink->shown()[1].request.body, "hello");
  auto e = f.notifier->entry(kTag);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->count, 1u);
  // `kOther` took toast id 1 and the suppressed notification took none, so this one is 2.
  EXPECT_EQ(e->toast_id, 2u);
}

// The count passed to `fold` includes the notification being shown: the second of a tag gives "+2
// more" and the third "+3 more", while the first has no fold line at all.
TEST(NotifierTest, NotificationsOfOneTagFoldAndReplaceEachOther) {
  sorv_test::CaptureStderr quiet;
  Fixture f;
  f.notify(kTag, 30);
  f.notify(kTag, 10);  // an older event leaves last_time alone
  f.notify(kTag, 20);
  auto shown = f.sink->shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].request.body, "hello");
  EXPECT_EQ(shown[1].request.body, "hello\n+2 more");
  EXPECT_EQ(shown[2].request.body, "hello\n+3 more");
  EXPECT_EQ(shown[0].request.replaces_id, 0u);
  EXPECT_EQ(shown[1].request.replaces_id, shown[0].server_id);
  // The third show names the same server id as the second did, since a server keeps the id of a
  // notification it replaces.
  EXPECT_EQ(shown[2].request.replaces_id, shown[0].server_id);
  for (const auto& s : shown) {
    // The toast tag is the first 8 of the 32 bytes in hex, here "ab" eight times.
    EXPECT_EQ(s.request.toast_tag, "abababababababab");
    EXPECT_EQ(s.request.group, "quorin");
    EXPECT_EQ(s.request.app_name, "Quorin");
  }
  auto e = f.notifier->entry(kTag);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->count, 3u);
  // The times came as 30, 10 and 20, and the entry keeps the largest, not the latest to arrive.
  EXPECT_EQ(e->last_time, 30);
  EXPECT_EQ(e->toast_id, 3u);
  // Only the last toast is in the registry.
  EXPECT_EQ(f.notifier->delivery().registered(), 1u);
}

// A read time equal to the newest notification's counts as read: with the newest at 1000,
// dismissing at 999 leaves it and at 1000 withdraws it.
TEST(NotifierTest, DismissWithdrawsOnlyWhenTheReadTimeReachesTheNewest) {
  sorv_test::CaptureStderr quiet;
  Fixture f;
  f.notify(kTag, 1000);
  f.notifier->dismiss(kTag, 999);
  f.notifier->delivery().drain();
  EXPECT_TRUE(f.sink->closed().empty());
  EXPECT_TRUE(f.notifier->entry(kTag).has_value());

  f.notifier->dismiss(kOther, 5000);  // nothing shown for it
  f.notifier->dismiss(kTag, 1000);
  f.notifier->delivery().drain();
  // Exactly one close was sent, so dismissing `kOther`, which has no entry, asked nothing of the
  // server.
  EXPECT_EQ(f.sink->closed(), (std::vector<uint32_t>{f.sink->shown()[0].server_id}));
  EXPECT_FALSE(f.notifier->entry(kTag).has_value());
  EXPECT_EQ(f.notifier->delivery().registered(), 0u);

  // The next notification starts again without a fold line.
  f.notify(kTag, 2000);
  EXPECT_EQ(f.sink->shown().back().request.body, "hello");
  // With the record gone there is no server id to replace, so the request goes out with 0 as a new
  // notification.
  EXPECT_EQ(f.sink->shown().back().request.replaces_id, 0u);
}

TEST(NotifierTest, FocusingWhileViewingWithdrawsTheItemAndResetsItsCount) {
  sorv_test::CaptureStderr quiet;
  Fixture f;
  f.notifier->set_viewing(kTag);
  // The item is being viewed but the window has no focus yet, so both notifications are shown.
  f.notify(kTag, 1);
  f.notify(kTag, 2);
  ASSERT_EQ(f.notifier->entry(kTag)->count, 2u);
  f.notifier->set_focused(true);
  f.notifier->delivery().drain();
  EXPECT_FALSE(f.notifier->entry(kTag).has_value());
  // Two notifications lead to a single close because the second toast replaced the first on the
  // server.
  EXPECT_EQ(f.sink->closed().size(), 1u);
  // The focus has to go first, or the next notification for the viewed item would be suppressed.
  f.notifier->set_focused(false);
  f.notify(kTag, 3);
  EXPECT_EQ(f.notifier->entry(kTag)->count, 1u);

  // Viewing an item while focused withdraws it too.
  f.notifier->set_focused(true);
  f.notifier->set_viewing(kOther);
  f.notifier->set_viewing(kTag);
  f.notifier->delivery().drain();
  EXPECT_FALSE(f.notifier->entry(kTag).has_value());
}

// The callback records whether the entry still exists at the moment it runs; false means it had
// already been removed. A notification arriving from then on starts a new count.
TEST(NotifierTest, OpeningRemovesTheEntryBeforeTheCallbackAndAnEmptyTagOnlyRaisesTheWindow) {
  sorv_test::CaptureStderr quiet;
  Fixture f;
  f.notify(kTag, 1);
  f.notifier->open(kTag);
  // There is no drain here: `open` runs the callback before it returns.
  EXPECT_EQ(f.opened_tags(), (std::vector<Bytes>{kTag}));
  EXPECT_EQ(f.entry_at_open, (std::vector<bool>{false}));
  EXPECT_EQ(f.host->raised, 1);

  f.notifier->open({});
  EXPECT_EQ(f.opened_tags().size(), 1u);
  EXPECT_EQ(f.host->raised, 2);
}

// A click arrives with the server's id and is matched to a toast through the registry. The first
// click takes the record out, so the second finds nothing, just as an id that was never handed out
// does.
TEST(NotifierTest, ClickingTheServersNotificationOpensItsItemOnce) {
  sorv_test::CaptureStderr quiet;
  Fixture f;
  f.notify(kTag, 1);
  const uint32_t server_id = f.sink->shown()[0].server_id;
  f.sink->click(server_id);
  f.sink->click(server_id);
  f.sink->click(999);  // another program's
  f.notifier->delivery().drain();
  EXPECT_EQ(f.opened_tags(), (std::vector<Bytes>{kTag}));
  EXPECT_FALSE(f.notifier->entry(kTag).has_value());
  // The opened toast is gone from the registry: closing it later asks
  // nothing of the server.
  EXPECT_EQ(f.notifier->delivery().registered(), 0u);
  f.notifier->delivery().remove_toast(1);
  f.notifier->delivery().drain();
  EXPECT_TRUE(f.sink->closed().empty());
}

// Only reason 2 forgets the entry. After an expiry (1) or a close without a reason, both the entry
// and the registry record stay, and so the later reason 2 for the same server id still finds its
// toast.
TEST(NotifierTest, TheUsersDismissalForgetsTheEntryAndOtherClosesKeepIt) {
  sorv_test::CaptureStderr err;
  Fixture f;
  f.notify(kTag, 1);
  const uint32_t first = f.sink->shown()[0].server_id;
  f.sink->server_closed(first, 1);  // expired
  f.sink->server_closed(first, std::nullopt);
  f.notifier->delivery().drain();
  EXPECT_TRUE(f.notifier->entry(kTag).has_value());
  EXPECT_EQ(f.notifier->delivery().registered(), 1u);

  f.sink->server_closed(first, 2);
  f.notifier->delivery().drain();
  EXPECT_FALSE(f.notifier->entry(kTag).has_value());
  EXPECT_EQ(f.notifier->delivery().registered(), 0u);

  const auto lines = err.lines();
  // Whole lines are compared, so extra text before or after the message would fail. The number in
  // them is the notifier's toast id, not the server's.
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("[notify] toast 1 dismissed (kind Some(1)) \xe2\x80\x94 not a close")) << err.text();
  EXPECT_TRUE(has("[notify] toast 1 dismissed (kind None) \xe2\x80\x94 not a close")) << err.text();
  EXPECT_TRUE(has("[notify] toast 1 dismissed by the user")) << err.text();
}

// The notification still counts as an entry when the sink refuses it. With neither toast id nor
// record, closing the tag later has nothing to send to the server.
TEST(NotifierTest, AFailedShowLeavesNoToastIdAndNoRecord) {
  sorv_test::CaptureStderr err;
  Fixture f;
  f.sink->fail_with("The name is not activatable");
  f.notify(kTag, 1);
  auto e = f.notifier->entry(kTag);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->toast_id.has_value());
  EXPECT_EQ(f.notifier->delivery().registered(), 0u);
  f.notifier->close(kTag);
  f.notifier->delivery().drain();
  EXPECT_TRUE(f.sink->closed().empty());
  EXPECT_NE(err.text().find("[notify] toast failed (The name is not activatable) \xe2\x80\x94 no notification "
                            "service on the session bus\n"),
            std::string::npos)
      << err.text();
}

TEST(ToastDeliveryTest, BodiesAreEscapedOnlyForServersThatTakeMarkup) {
  sorv_test::CaptureStderr quiet;
  struct Case {
    bool markup;
    std::string body;
    std::string sent;
  };
  // An ampersand is escaped even where the body already looks like an entity: "&lt;" goes out as
  // "&amp;lt;", so the user sees the characters that were written. The single quote is left alone.
  const std::vector<Case> cases = {
      {true, "a<b & \"c\" > d", "a&lt;b &amp; &quot;c&quot; &gt; d"},
      {true, "&lt;", "&amp;lt;"},
      {true, "it's", "it's"},
      {false, "a<b & \"c\"", "a<b & \"c\""},
  };
  for (const auto& c : cases) {
    // A new Fixture per case starts with an empty sink, so `shown()[0]` belongs to this case.
    Fixture f;
    f.sink->set_markup(c.markup);
    f.notify(kTag, 1, c.body);
    ASSERT_EQ(f.sink->shown().size(), 1u);
    EXPECT_EQ(f.sink->shown()[0].request.body, c.sent) << c.body;
    // The title is plain text either way.
    EXPECT_EQ(f.sink->shown()[0].request.title, "New message");
  }
}

TEST(ToastDeliveryTest, ToastTagsAreTheFirstEightBytesAndTestToastsAreNumbered) {
  sorv_test::CaptureStderr err;
  Fixture f;
  // `c` is shorter than 8 bytes, so its toast tag is the whole tag, 6 hex digits.
  Bytes a(32, 0x11), b(32, 0x11), c(3, 0x22);
  b[8] = 0x99;  // same first 8 bytes as `a`
  f.notify(a, 1);
  f.notify(b, 1);
  f.notify(c, 1);
  auto shown = f.sink->shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].request.toast_tag, "1111111111111111");
  EXPECT_EQ(shown[1].request.toast_tag, "1111111111111111");
  // `a` and `b` are different tags for the notifier but share a toast tag, and replacement goes by
  // the toast tag.
  EXPECT_EQ(shown[1].request.replaces_id, shown[0].server_id);
  EXPECT_EQ(shown[2].request.toast_tag, "222222");
  // The newer toast took the older one's place in the registry.
  EXPECT_EQ(f.notifier->delivery().registered(), 2u);
  // The log shortens a tag to its first 4 bytes, 8 hex digits, while the toast tag uses 8 bytes.
  EXPECT_NE(err.text().find("[notify] show 11111111 (replaces None): New message\n"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("[notify] show 222222 (replaces None): New message\n"), std::string::npos) << err.text();
}

// Stands in for one page talking to the RPC server. `session` is initialised from `server`, so
// `server` has to be declared before it.
struct Page {
  sdk::RpcServer server;
  sorv_test::RecordingSink out;
  uint64_t session = server.open_session();
  uint64_t next_id = 1;

  // Sends one request and returns the value of its ack. Without `args` the key is left out
  // entirely, which is a different request from `A({})` with its empty array. The frames are read
  // as soon as `handle` returns, so this suits only methods that answer at once.
  cbor::CborValue ack(const std::string& op, std::optional<cbor::CborValue> args) {
    // Dropping the earlier frames makes the check for exactly one frame apply to this request
    // alone.
    out.clear();
    cbor::CborValue::Map m;
    m.emplace_back(T("op"), T(op.c_str()));
    if (args) m.emplace_back(T("args"), *args);
    m.emplace_back(T("id"), U(next_id++));
    server.handle(cbor::CborValue::map(std::move(m)), out.sink(), nullptr, session);
    auto frames = out.frames();
    EXPECT_EQ(frames.size(), 1u);
    const cbor::CborValue* a = frames.empty() ? nullptr : payload(frames[0], "ack");
    EXPECT_NE(a, nullptr);
    // `a` points into the local `frames`, so the value is returned as a copy.
    return a ? *a : cbor::CborValue();
  }
};

TEST(NotificationMethodsTest, ViewingTakesOnlyAByteStringAndAnythingElseClears) {
  sorv_test::CaptureStderr quiet;
  Fixture f;
  Page page;
  register_methods(page.server, f.notifier);
  f.notifier->set_focused(true);
  struct Case {
    std::optional<cbor::CborValue> args;
    bool viewing;  // a notification for kTag is then suppressed
  };
  // The order matters: the empty array follows directly on the case that set `kTag`, so it shows
  // that a viewed item is really cleared.
  const std::vector<Case> cases = {
      {A({cbor::CborValue::bytes(kTag)}), true}, {A({}), false},       {A({T("abc")}), false},
      {A({cbor::CborValue::null()}), false},     {std::nullopt, false}, {T("x"), false},
  };
  for (const auto& c : cases) {
    const size_t before = f.sink->shown().size();
    // The answer is null for accepted and rejected arguments alike, so only a notification tells
    // them apart.
    EXPECT_TRUE(page.ack("notify.viewing", c.args).is_null());
    f.notify(kTag, 1);
    EXPECT_EQ(f.sink->shown().size(), c.viewing ? before : before + 1) << (c.args ? c.args->debug() : "none");
    // Closing removes the entry, so each case begins without a count or a toast to replace.
    f.notifier->close(kTag);
  }
}

TEST(NotificationMethodsTest, ClickedActivatesTheLow32BitsAndOtherwiseOnlyRaisesTheWindow) {
  sorv_test::CaptureStderr quiet;
  Fixture f;
  Page page;
  register_methods(page.server, f.notifier);
  // Tags filled with the bytes 1 to 5 are shown in that order, so toast id n belongs to the tag
  // made of n. The assertion below checks this for the last one.
  for (int i = 0; i < 5; ++i) f.notify(Bytes(32, static_cast<uint8_t>(i + 1)), 1);
  ASSERT_EQ(f.notifier->entry(Bytes(32, 5))->toast_id, 5u);

  struct Case {
    cbor::CborValue args;
    std::optional<Bytes> opens;
  };
  // The id is taken modulo 2^32: 4294967301 is 2^32 + 5 and opens toast 5. The float 3.0 and the
  // map with id 3 open nothing although toast 3 is there at that point; the integer 3 comes last
  // because it uses that toast up.
  const std::vector<Case> cases = {
      {A({U(12345)}), std::nullopt},
      {A({T("7")}), std::nullopt},
      {A({cbor::CborValue::floating(3.0)}), std::nullopt},
      {A({U(UINT64_MAX)}), std::nullopt},  // beyond the signed range: 0
      {A({}), std::nullopt},
      {M({{"id", I(3)}}), std::nullopt},
      {A({U((uint64_t{1} << 32) + 5)}), Bytes(32, 5)},
      {A({I(3)}), Bytes(32, 3)},
  };
  int raised = 0;
  for (const auto& c : cases) {
    const size_t before = f.opened_tags().size();
    auto answer = page.ack("notify.clicked", c.args);
    // `as_bool` gives a null pointer for any other type, so this has to hold before the value is
    // read.
    ASSERT_NE(answer.as_bool(), nullptr);
    EXPECT_TRUE(*answer.as_bool());
    // Every click raises the window exactly once, whether or not it opens an item.
    EXPECT_EQ(f.host->raised, ++raised) << c.args.debug();
    auto opened = f.opened_tags();
    if (c.opens) {
      ASSERT_EQ(opened.size(), before + 1) << c.args.debug();
      EXPECT_EQ(opened.back(), *c.opens);
    } else {
      EXPECT_EQ(opened.size(), before) << c.args.debug();
    }
  }
}

// Title and body fall back separately: a title that is not text becomes the app name while a valid
// body beside it is kept. The number in the tag goes up with each call, so test toasts do not
// replace one another.
TEST(NotificationMethodsTest, TestShowsTheAppNameAndTheDefaultBodyUnderNumberedTags) {
  sorv_test::CaptureStderr quiet;
  Fixture f;
  Page page;
  register_methods(page.server, f.notifier);
  EXPECT_TRUE(page.ack("notify.test", A({})).is_null());
  EXPECT_TRUE(page.ack("notify.test", std::nullopt).is_null());
  EXPECT_TRUE(page.ack("notify.test", A({T("Hi"), T("there")})).is_null());
  EXPECT_TRUE(page.ack("notify.test", A({I(1), T("body only")})).is_null());
  // `ack` does not wait for the delivery, so the toasts are certain to be in the sink only after
  // this.
  f.notifier->delivery().drain();
  auto shown = f.sink->shown();
  ASSERT_EQ(shown.size(), 4u);
  const std::vector<std::vector<std::string>> want = {{"test-1", "Quorin", "Test notification"},
                                                      {"test-2", "Quorin", "Test notification"},
                                                      {"test-3", "Hi", "there"},
                                                      {"test-4", "Quorin", "body only"}};
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ((std::vector<std::string>{shown[i].request.toast_tag, shown[i].request.title, shown[i].request.body}),
              want[i]);
  // Opening a test toast only raises the window.
  f.sink->click(shown[0].server_id);
  f.notifier->delivery().drain();
  EXPECT_EQ(f.host->raised, 1);
  EXPECT_TRUE(f.opened_tags().empty());
}

// Only `focused` and `blurred` change the focus; `close_requested` leaves it, so the viewed item
// stays suppressed after it.
TEST(NotificationMethodsTest, FocusEventsOfTheWindowReachTheNotifier) {
  sorv_test::CaptureStderr quiet;
  Fixture f;
  f.notifier->set_viewing(kTag);
  on_window_event(*f.notifier, webshell::WindowEvent{webshell::WindowEvent::Kind::focused});
  f.notify(kTag, 1);
  EXPECT_TRUE(f.sink->shown().empty());
  on_window_event(*f.notifier, webshell::WindowEvent{webshell::WindowEvent::Kind::close_requested});
  f.notify(kTag, 1);
  EXPECT_TRUE(f.sink->shown().empty());
  on_window_event(*f.notifier, webshell::WindowEvent{webshell::WindowEvent::Kind::blurred});
  f.notify(kTag, 1);
  // One toast, not three: the two suppressed notifications were dropped and do not appear once the
  // focus is lost.
  EXPECT_EQ(f.sink->shown().size(), 1u);
}

}  // namespace
}  // namespace notifications
