// Read positions over a real store whose edits are signed with Ed25519 and
// rendered by the render hook into the flat table, as the page calls them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "read_cursors/read_cursors.hpp"
#include "page_store.hpp"
#include "statement_trace.hpp"
#include "sorv-testing/store_support.hpp"

namespace backend {
namespace read_cursors_test {
namespace {

using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::F;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;
using testing::PageAnswer;
using testing::PageStore;

const base::Bytes kAnn(32, 0xa1);

base::Bytes discussion(uint8_t fill) { return base::Bytes(32, fill); }

class ReadCursorsTest : public ::testing::Test {
 protected:
  ReadCursorsTest() { page_.store().with_signer(std::make_shared<sorv_test::TestSigner>()); }

  // A cursor document made directly, as another device's would arrive.
  base::Id32 cursor_doc(const base::Bytes& d, int64_t time, CborValue write = M({{"*", T("uid")}})) {
    // The default write rule refers to the document's own uid field, so Ann may move the cursor. A
    // rule naming "none", a field the document lacks, makes a cursor that refuses her edits.
    return page_.create("readCursor",
                        M({{"uid", B(kAnn)},
                           {"discussionHash", B(d)},
                           {"lastReadTime", I(time)},
                           {"share", M({{"self", sorv_test::Bool(true)}})},
                           {"write", std::move(write)}}),
                        kAnn);
  }
  int64_t stored_time(const base::Id32& h) {
    // Reads the flat table and not the store, so a right time shows that the edit was both stored
    // and rendered. A missing row fails the check and answers -1 instead of indexing an empty
    // result.
    auto rows = page_.rendered().rows("SELECT lastReadTime FROM readCursor WHERE hash = x'" +
                                      base::to_hex(base::ByteView(h)) + "'");
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
  }
  PageAnswer mark(const base::Bytes& d, CborValue time) { return page_.call("readCursor.mark", A({B(kAnn), B(d), time})); }
  int64_t answered(const PageAnswer& a) {
    // Serves the answers of both mark and get, which carry lastReadTime. A refused call is
    // reported and gives -1 without its value being touched.
    EXPECT_TRUE(a.ok()) << a.describe();
    const CborValue* t = a.ok() ? a.value->get("lastReadTime") : nullptr;
    EXPECT_NE(t, nullptr);
    return t ? t->as_i64().value_or(-1) : -1;
  }
  size_t documents() {
    // Counts in the store, so clearing the rendered table does not change the number.
    auto found = page_.store().query(store::Filter::eq({}, "_type", T("readCursor")));
    EXPECT_TRUE(found.ok());
    return found.ok() ? found->size() : 0;
  }
  size_t peer_notifies() {
    auto s = page_.signals();
    return static_cast<size_t>(std::count(s.begin(), s.end(), "peer.notify"));
  }

  PageStore page_;
};

TEST_F(ReadCursorsTest, AUserWithoutCursorsHasNone) {
  EXPECT_EQ(page_.call("readCursor.list", A({B(kAnn)})).describe(), A({}).debug());
  EXPECT_EQ(page_.call("readCursor.get", A({B(kAnn), B(discussion(1))})).describe(), M({{"lastReadTime", I(0)}}).debug());
}

TEST_F(ReadCursorsTest, QuickMarksOfANewDiscussionMakeOneDocument) {
  EXPECT_EQ(answered(mark(discussion(1), I(5))), 5);
  ASSERT_EQ(documents(), 1u);
  // The flat table has not caught up yet: the mark finds its document all
  // the same.
  page_.rendered().exec("DELETE FROM readCursor");
  EXPECT_EQ(answered(mark(discussion(1), I(7))), 7);
  // A mark that relied on the flat table alone would have made a second document here.
  EXPECT_EQ(documents(), 1u);
  auto got = page_.call("readCursor.get", A({B(kAnn), B(discussion(1))}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->get("lastReadTime")->as_i64(), 7);
  // Both marks raised the read time, first to 5 and then to 7, and there is one signal for each.
  EXPECT_EQ(peer_notifies(), 2u);
}

TEST_F(ReadCursorsTest, SeveralDocumentsOfOneDiscussionMoveTogether) {
  const auto a = cursor_doc(discussion(2), 5);
  const auto b = cursor_doc(discussion(2), 9);
  auto list = page_.call("readCursor.list", A({B(kAnn)}));
  // The two documents are merged into one entry, which shows the later time, 9, with the hash of
  // the document that holds it.
  EXPECT_EQ(list.describe(),
            A({M({{"hash", sorv_test::BI(b)}, {"discussionHash", B(discussion(2))}, {"lastReadTime", I(9)}})}).debug());

  // 7 lies between the stored times 5 and 9. The mark settles on the greatest of the three, raises
  // the lagging document to 9 and sends no signal, since the discussion's read time did not
  // change.
  EXPECT_EQ(answered(mark(discussion(2), I(7))), 9);
  EXPECT_EQ(stored_time(a), 9);
  EXPECT_EQ(stored_time(b), 9);
  EXPECT_EQ(peer_notifies(), 0u);

  // An equal time neither moves nor signals.
  EXPECT_EQ(answered(mark(discussion(2), I(9))), 9);
  EXPECT_EQ(peer_notifies(), 0u);

  // 12 passes 9, so both documents move, but the peers are signalled once for the mark, not once
  // per document.
  EXPECT_EQ(answered(mark(discussion(2), I(12))), 12);
  EXPECT_EQ(stored_time(a), 12);
  EXPECT_EQ(stored_time(b), 12);
  EXPECT_EQ(peer_notifies(), 1u);
  EXPECT_EQ(documents(), 2u);
}

TEST_F(ReadCursorsTest, TheTimeIsReadAsASigned64BitNumber) {
  struct Case {
    CborValue time;
    int64_t want;
  };
  // Fractions are cut, and a negative number is kept. The two kinds of overflow differ: the
  // unsigned 2^63, one above the largest signed value, gives 0, while the float 1e300 is held at
  // INT64_MAX.
  const std::vector<Case> cases = {
      {F(12.7), 12},
      {F(std::nan("")), 0},
      {U(uint64_t{1} << 63), 0},
      {I(-5), -5},
      {F(1e300), INT64_MAX},
  };
  // Each case gets a discussion of its own, because a mark does not move the time back: in a
  // shared one the 0 after 12 would be answered with 12.
  uint8_t fill = 0x20;
  for (const auto& c : cases) {
    EXPECT_EQ(answered(mark(discussion(fill), c.time)), c.want) << c.time.debug();
    auto got = page_.call("readCursor.get", A({B(kAnn), B(discussion(fill))}));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value->get("lastReadTime")->as_i64(), c.want);
    ++fill;
  }
}

TEST_F(ReadCursorsTest, MalformedArgumentsAreRefused) {
  struct Case {
    std::string method;
    std::optional<CborValue> args;
    std::string message;
  };
  // The two ids are checked before the time, so a bad uid with a good time gets the message about
  // the ids. A time given as text is refused like a missing one, not parsed.
  const std::vector<Case> cases = {
      {"readCursor.list", M(), "args must be array"},
      {"readCursor.list", A({}), "expected [uid: bytes]"},
      {"readCursor.list", A({T("ann")}), "expected [uid: bytes]"},
      {"readCursor.get", T("x"), "args must be array"},
      {"readCursor.get", A({T("ann"), B(discussion(1))}), "expected [bytes, bytes]"},
      {"readCursor.get", A({B(kAnn)}), "expected [bytes, bytes]"},
      {"readCursor.mark", std::nullopt, "expected [bytes, bytes]"},
      {"readCursor.mark", A({T("ann"), B(discussion(1)), I(1)}), "expected [bytes, bytes]"},
      {"readCursor.mark", A({B(kAnn), B(discussion(1))}), "expected time as third arg"},
      {"readCursor.mark", A({B(kAnn), B(discussion(1)), T("5")}), "expected time as third arg"},
  };
  for (const auto& c : cases) {
    auto a = page_.call(c.method, c.args);
    EXPECT_EQ(a.code, 400) << c.method << " " << a.describe();
    EXPECT_EQ(a.message, c.message) << c.method;
  }
  // Some of the refused marks named a valid user and discussion, and they may not leave a cursor
  // behind either.
  EXPECT_EQ(documents(), 0u);
}

TEST_F(ReadCursorsTest, ARefusedMoveFailsTheMarkAndLeavesTheOthersMoved) {
  const auto movable = cursor_doc(discussion(3), 5);
  const auto stuck = cursor_doc(discussion(3), 4, M({{"*", T("none")}}));
  // The mark has to raise both cursors to 8. One edit is refused, so the call fails as a whole,
  // yet the cursor that did move is not put back to 5, and the peers get no signal.
  auto a = mark(discussion(3), I(8));
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.message, "readCursor.mark: edit failed");
  EXPECT_EQ(stored_time(movable), 8);
  EXPECT_EQ(stored_time(stuck), 4);
  EXPECT_EQ(peer_notifies(), 0u);
}

TEST_F(ReadCursorsTest, AStoreThatRefusesTheNewCursorAnswersItsText) {
  // The declared type takes discussion hashes of 32 bytes only.
  auto a = mark(base::Bytes(3, 1), I(8));
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.message.rfind("readCursor.mark: ", 0), 0u) << a.message;
  // Something must follow the prefix: the store's own reason is passed on to the caller.
  EXPECT_GT(a.message.size(), std::string("readCursor.mark: ").size());
  EXPECT_EQ(documents(), 0u);
}

// Read cursors were once rendered into a table of the generic shape. The
// start that converts it brings every read position back from the cursor
// documents, so the discussions stay read and the next mark moves the
// cursor the user has instead of making a second one.
TEST_F(ReadCursorsTest, ConvertingTheOldTableKeepsEveryReadPosition) {
  const base::Id32 cursors[] = {cursor_doc(discussion(1), 10), cursor_doc(discussion(2), 20),
                                cursor_doc(discussion(3), 30)};
  // Only the rendered table is replaced. The three documents stay in the store, and the positions
  // are rebuilt from them.
  page_.rendered().exec(
      "DROP TABLE readCursor;"
      "CREATE TABLE readCursor (hash BLOB PRIMARY KEY, uid BLOB, luid BLOB, parent BLOB, createdAt INTEGER, "
      "updatedAt INTEGER, content TEXT NOT NULL);");
  // The old rows carry '{}' and no read time, so the 10, 20 and 30 found later can only come from
  // the documents.
  for (const auto& h : cursors)
    page_.rendered().exec("INSERT INTO readCursor (hash, content) VALUES (x'" + base::to_hex(base::ByteView(h)) +
                          "', '{}')");

  const auto lines = page_.start_again();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[render] readCursor table in generic shape \xe2\x80\x94 dropping for flat re-render"),
            1);
  for (const auto& line : lines) EXPECT_EQ(line.find("re-render readCursor"), std::string::npos) << line;
  EXPECT_EQ(stored_time(cursors[0]), 10);
  EXPECT_EQ(stored_time(cursors[1]), 20);
  EXPECT_EQ(stored_time(cursors[2]), 30);
  EXPECT_EQ(page_.rendered().rows("SELECT count(*) FROM readCursor"),
            (std::vector<std::vector<std::string>>{{"3"}}));

  // The cursors were made with ten times the discussion's byte, so discussion 2 is expected at 20.
  for (uint8_t d : {1, 2, 3}) {
    auto got = page_.call("readCursor.get", A({B(kAnn), B(discussion(d))}));
    EXPECT_EQ(answered(got), d * 10);
  }
  // 25 is past the restored 20, so the existing cursor moves. Had it not been found, the count
  // below would be 4.
  EXPECT_EQ(answered(mark(discussion(2), I(25))), 25);
  EXPECT_EQ(documents(), 3u);
  EXPECT_EQ(answered(page_.call("readCursor.get", A({B(kAnn), B(discussion(2))}))), 25);

  // The next start finds the flat table and writes nothing.
  const auto before = page_.rendered().rows("SELECT hex(hash), lastReadTime, createdAt, updatedAt FROM readCursor");
  testing::StatementTrace trace(page_.rendered().db());
  const auto again = page_.start_again();
  for (const auto& line : again) EXPECT_EQ(line.find("readCursor"), std::string::npos) << line;
  // No statement naming the table may begin with INSERT, DELETE or DROP. A row changed in some
  // other way shows in the comparison below, which takes in updatedAt as well.
  for (const auto& sql : trace.naming("readCursor"))
    EXPECT_TRUE(sql.rfind("INSERT", 0) != 0 && sql.rfind("DELETE", 0) != 0 && sql.rfind("DROP", 0) != 0) << sql;
  EXPECT_EQ(page_.rendered().rows("SELECT hex(hash), lastReadTime, createdAt, updatedAt FROM readCursor"), before);
}

}  // namespace
}  // namespace read_cursors_test
}  // namespace backend
