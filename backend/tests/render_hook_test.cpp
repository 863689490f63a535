// The render hook, one batch at a time: read-cursor rows go to their flat
// table and nowhere else, with their numbers read by the cursor rule and a
// caught-up desktop notification withdrawn; everything else reaches the
// rendered-table handler.
#include <gtest/gtest.h>

#include <mutex>

#include "page_server.hpp"
#include "render/hook.hpp"
#include "sorv-testing/recording_sink.hpp"

namespace backend {
namespace render_hook_test {
namespace {

notifications::NotifierConfig quorin_config() {
  notifications::NotifierConfig c;
  c.app_name = "Quorin";
  return c;
}

using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::F;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;

// Every cursor built by cursor() carries this user and this discussion, so rows in these tests
// differ by their hash and not by whom or what they are about.
const base::Bytes kUid(32, 0x0a), kDiscussion(32, 0xd1);

// `flat` has to be a map: the result of as_map() is dereferenced unchecked. Tests for malformed
// cursors therefore break the fields inside the map, not the map itself.
store::RenderRow cursor_upsert(uint8_t fill, CborValue flat) {
  return store::RenderRow{store::RenderRow::Upsert{"readCursor", sorv_test::Id(fill), domain::Document(*flat.as_map())}};
}
store::RenderRow cursor_delete(uint8_t fill) {
  return store::RenderRow{store::RenderRow::Delete{"readCursor", sorv_test::Id(fill)}};
}
store::RenderRow other_upsert(const std::string& table, uint8_t fill) {
  return store::RenderRow{
      store::RenderRow::Upsert{table, sorv_test::Id(fill), domain::Document(*M({{"name", T("x")}}).as_map())}};
}
// Builds the flat fields of a cursor with a fixed updatedAt of 77, so that a test can tell that
// column from the two it varies.
CborValue cursor(CborValue last_read, std::optional<CborValue> created = std::nullopt) {
  std::vector<std::pair<std::string, CborValue>> f{
      {"uid", B(kUid)}, {"discussionHash", B(kDiscussion)}, {"lastReadTime", std::move(last_read)}};
  // Without a `created` value the key is left out altogether, which is a different input from a
  // createdAt holding the wrong type.
  if (created) f.emplace_back("createdAt", *created);
  f.emplace_back("updatedAt", U(77));
  return M(std::move(f));
}

class RenderHookTest : public ::testing::Test {
 protected:
  // Wires the hook to a real database, to a handler that only records what reaches it, and to a
  // notifier lookup. Both lambdas read the fixture's members when they are called, so a test may
  // set generic_failure_ or notifier_ long after the hook was built.
  RenderHookTest() {
    hook_ = render::render_hook(
        rows_.db(),
        [this](std::span<const store::RenderRow> rows) -> base::Status {
          std::lock_guard lk(lock_);
          std::vector<std::string> tables;
          // Anything but an upsert is noted as "other", so a delete that slipped through to this
          // handler would still show in the record.
          for (const auto& r : rows) tables.push_back(r.as_upsert() ? r.as_upsert()->table : "other");
          // One entry per call, pushed before the failure check: generic_.size() counts calls,
          // including those that then fail.
          generic_.push_back(tables);
          if (!generic_failure_.empty()) return base::err(generic_failure_);
          return {};
        },
        [this]() -> std::shared_ptr<notify::NotifyService> {
          // Tests that set no notifier run the hook with a null service, so cursor rows must
          // render without one.
          if (!notifier_) return nullptr;
          // Each call wraps the same notifier in a new service, so what has been shown or
          // withdrawn lives in notifier_ and carries over between batches.
          auto s = std::make_shared<notify::NotifyService>();
          s->notifier = notifier_;
          return s;
        });
  }

  base::Status render(std::vector<store::RenderRow> rows) { return hook_(std::span<const store::RenderRow>(rows)); }
  // Column 1 of each row is lastReadTime; the order by hash keeps the result independent of the
  // order of insertion.
  std::vector<std::vector<std::string>> cursors() {
    return rows_.rows("SELECT hex(hash), lastReadTime, createdAt, updatedAt FROM readCursor ORDER BY hash");
  }

  // Declared ahead of hook_, so the database is there before the hook is built from it and is
  // destroyed only after the hook.
  testing::RenderedRows rows_;
  store::RenderHandler hook_;
  std::mutex lock_;
  std::vector<std::vector<std::string>> generic_;
  std::string generic_failure_;
  std::shared_ptr<notifications::Notifier> notifier_;
};

TEST_F(RenderHookTest, ReadCursorRowsNeverReachTheGenericHandler) {
  ASSERT_TRUE(render({}).ok());
  ASSERT_TRUE(render({cursor_upsert(1, cursor(I(5))), cursor_upsert(2, cursor(I(6)))}).ok());
  EXPECT_TRUE(generic_.empty());
  EXPECT_EQ(cursors().size(), 2u);

  // A mixed batch: rows 3 and 4 belong to the generic handler, cursor 1 moves from 5 to 9, cursor
  // 2 is deleted, and 0x55 was never stored, so deleting a missing cursor must not be an error.
  ASSERT_TRUE(render({other_upsert("comment", 3), cursor_upsert(1, cursor(I(9))), cursor_delete(2),
                      other_upsert("discussion", 4), cursor_delete(0x55)})
                  .ok());
  // A single call in total: neither the empty batch nor the batch of cursors alone called the
  // handler, and this batch's two other rows came together, in their order.
  ASSERT_EQ(generic_.size(), 1u);
  EXPECT_EQ(generic_[0], (std::vector<std::string>{"comment", "discussion"}));
  auto rows = cursors();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "9");
  // The generic table of read cursors is never made or written.
  EXPECT_EQ(rows_.columns("readCursor"),
            (std::vector<std::string>{"hash", "uid", "discussionHash", "lastReadTime", "createdAt", "updatedAt"}));

  // The generic handler's failure comes back unchanged.
  generic_failure_ = "render handler said no";
  auto failed = render({other_upsert("comment", 5)});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "render handler said no");
}

TEST_F(RenderHookTest, AMalformedCursorEndsTheBatchBeforeAnyGenericRow) {
  struct Case {
    CborValue flat;
    std::string error;
  };
  // A field of the wrong type counts as missing: the text uid gives the same error as no uid, and
  // the integer discussionHash reads as no discussion.
  const std::vector<Case> cases = {
      {M({{"uid", T("ann")}, {"discussionHash", B(kDiscussion)}, {"lastReadTime", I(1)}}), render::kMissingUid},
      {M({{"discussionHash", B(kDiscussion)}}), render::kMissingUid},
      {M({{"uid", B(kUid)}, {"discussionHash", I(3)}}), render::kMissingDiscussion},
  };
  for (const auto& c : cases) {
    generic_.clear();
    // The bad cursor stands between a generic row and a good cursor. The generic row must not be
    // handed on although it comes first, and the good cursor behind the bad one must not be
    // stored.
    auto r = render({other_upsert("comment", 1), cursor_upsert(2, c.flat), cursor_upsert(3, cursor(I(1)))});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_TRUE(generic_.empty());
    EXPECT_TRUE(cursors().empty());
  }
}

TEST_F(RenderHookTest, CursorNumbersFollowTheirRule) {
  struct Case {
    CborValue last_read;
    std::optional<CborValue> created;
    std::string stored_time;
    std::string stored_created;
  };
  // Reals lose their fraction towards zero (-2.9 gives -2) and clamp at the ends of the signed
  // 64-bit range. Integers outside that range are not clamped but count as no number, so 1e300
  // stores the maximum while UINT64_MAX stores 0. No number means 0 for lastReadTime and NULL for
  // createdAt; NaN in lastReadTime gives 0 as well.
  const std::vector<Case> cases = {
      {M(), std::nullopt, "0", "NULL"},  // a map is no number
      {F(1.5e12), I(3), "1500000000000", "3"},
      {F(-2.9), F(7.9), "-2", "7"},
      {F(std::nan("")), T("x"), "0", "NULL"},
      {F(1e300), U(UINT64_MAX), "9223372036854775807", "NULL"},
      {F(-1e300), std::nullopt, "-9223372036854775808", "NULL"},
      {U(UINT64_MAX), std::nullopt, "0", "NULL"},
      {CborValue::negative(UINT64_MAX), std::nullopt, "0", "NULL"},  // -2^64
      {CborValue::tag(2, B(base::Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0})), std::nullopt, "0", "NULL"},  // 2^64
      {I(-5), I(-6), "-5", "-6"},
  };
  // A new hash for each case, so the query below finds that case's row alone.
  uint8_t fill = 1;
  for (const auto& c : cases) {
    ASSERT_TRUE(render({cursor_upsert(fill, cursor(c.last_read, c.created))}).ok());
    auto row = rows_.rows("SELECT lastReadTime, createdAt, updatedAt FROM readCursor WHERE hash = x'" +
                          base::to_hex(base::ByteView(sorv_test::Id(fill))) + "'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], (std::vector<std::string>{c.stored_time, c.stored_created, "77"})) << c.last_read.debug();
    ++fill;
  }
  // Without a lastReadTime at all.
  ASSERT_TRUE(render({cursor_upsert(fill, M({{"uid", B(kUid)}, {"discussionHash", B(kDiscussion)}}))}).ok());
  EXPECT_EQ(rows_.rows("SELECT lastReadTime, createdAt, updatedAt FROM readCursor WHERE hash = x'" +
                       base::to_hex(base::ByteView(sorv_test::Id(fill))) + "'"),
            (std::vector<std::vector<std::string>>{{"0", "NULL", "NULL"}}));
}

TEST_F(RenderHookTest, APositionNotOlderThanTheShownNotificationWithdrawsIt) {
  sorv_test::CaptureStderr quiet;
  auto sink = std::make_shared<sorv_test::RecordingToastSink>();
  notifier_ = notifications::Notifier::create(quorin_config(), {}, sink);
  // The last value, 1000, is the time that a cursor's lastReadTime is measured against.
  notifications::Notification n{"New message", "hi", {}, 1000};
  notifier_->notify(kDiscussion, n);
  // The sink is looked at only after a drain, so that pending deliveries have reached it.
  notifier_->delivery().drain();
  ASSERT_EQ(sink->shown().size(), 1u);

  // 999 lies before 1000, so the toast stays up and the entry stays known.
  ASSERT_TRUE(render({cursor_upsert(1, cursor(I(999)))}).ok());
  notifier_->delivery().drain();
  EXPECT_TRUE(sink->closed().empty());
  EXPECT_TRUE(notifier_->entry(kDiscussion).has_value());

  // An equal time is enough to withdraw, and the real 1000.0 counts like the integer.
  ASSERT_TRUE(render({cursor_upsert(1, cursor(F(1000.0)))}).ok());
  notifier_->delivery().drain();
  EXPECT_EQ(sink->closed(), (std::vector<uint32_t>{sink->shown()[0].server_id}));
  EXPECT_FALSE(notifier_->entry(kDiscussion).has_value());
}

// Read cursors are documents a contact may share with the user: a row
// rendered for the user (`luid`) that holds somebody else's cursor is kept
// but withdraws nothing of the user's.
TEST_F(RenderHookTest, OnlyTheUsersOwnCursorWithdrawsANotification) {
  sorv_test::CaptureStderr quiet;
  auto sink = std::make_shared<sorv_test::RecordingToastSink>();
  notifier_ = notifications::Notifier::create(quorin_config(), {}, sink);
  const base::Bytes contact(32, 0x0c);
  struct Case {
    std::string name;
    std::optional<CborValue> luid;
    bool withdraws;
  };
  // The cursor's uid is kUid in each case; only `luid` varies. A byte string that differs from the
  // uid blocks the withdrawal, while a missing luid or one of another type does not.
  const std::vector<Case> cases = {
      {"a contact's cursor", B(contact), false},
      {"the user's own cursor", B(kUid), true},
      {"no local identity", std::nullopt, true},
      {"a local identity that is no byte string", T("ann"), true},
  };
  uint8_t fill = 1;
  for (const auto& c : cases) {
    notifier_->notify(kDiscussion, notifications::Notification{"New message", "hi", {}, 1000});
    notifier_->delivery().drain();
    ASSERT_TRUE(notifier_->entry(kDiscussion).has_value()) << c.name;
    // The sink keeps its closed toasts across cases, so each case compares against the count it
    // started with.
    const size_t closed = sink->closed().size();

    // The time equals the notification's, so by time alone each case would withdraw and only the
    // luid can make the difference.
    CborValue flat = cursor(I(1000));
    if (c.luid) flat.as_map()->emplace_back(T("luid"), *c.luid);
    ASSERT_TRUE(render({cursor_upsert(fill, flat)}).ok()) << c.name;
    notifier_->delivery().drain();
    EXPECT_EQ(sink->closed().size(), closed + (c.withdraws ? 1 : 0)) << c.name;
    EXPECT_EQ(notifier_->entry(kDiscussion).has_value(), !c.withdraws) << c.name;
    EXPECT_EQ(rows_.rows("SELECT lastReadTime FROM readCursor WHERE hash = x'" +
                         base::to_hex(base::ByteView(sorv_test::Id(fill))) + "'"),
              (std::vector<std::vector<std::string>>{{"1000"}}))
        << c.name;
    // The notification that was kept is removed by hand, so the next case does not start with a
    // leftover entry.
    if (!c.withdraws) notifier_->dismiss(kDiscussion, 1000);
    notifier_->delivery().drain();
    ++fill;
  }
}

}  // namespace
}  // namespace render_hook_test
}  // namespace backend
