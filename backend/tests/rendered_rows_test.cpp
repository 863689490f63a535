// The page methods' rendered rows: hexadecimal texts, the answer maps, the
// JSON conversion, and the readers of rendered rows over a real
// `rendered.db`.
#include "frame/rendered_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/hex.hpp"
#include "frame/method_frame.hpp"
#include "frame/temporal_rows.hpp"
#include "page_server.hpp"

namespace frame {
namespace {

using namespace sorv_test;

// The rendered rows hold ids as this text: an upper-case id would match none.
TEST(HexTest, EncodesLowercase) {
  EXPECT_EQ(base::to_hex(H("ab01")), "ab01");
  EXPECT_EQ(base::to_hex(base::Bytes{0xAB, 0x01, 0xFF}), "ab01ff");
}

TEST(AnswerMapsTest, HashComesFirstAndContentFollowsInOrder) {
  const base::Bytes hash = IdBytes(0xAA);
  struct Case {
    CborValue content;
    CborValue want;
  };
  // Content that is no map adds nothing: the array and the text both give an answer holding the
  // hash alone.
  const Case cases[] = {
      {M({{"b", I(1)}, {"a", I(2)}}), M({{"hash", B(hash)}, {"b", I(1)}, {"a", I(2)}})},
      // A stored `hash` is kept as a second entry.
      {M({{"hash", T("x")}}), M({{"hash", B(hash)}, {"hash", T("x")}})},
      {A({I(1)}), M({{"hash", B(hash)}})},
      {T("text"), M({{"hash", B(hash)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.debug());
    EXPECT_EQ(wire(CborValue::map(entries_with_hash(hash, c.content))), wire(c.want));
  }

  // With no stored value the time passed in, 77, is added after the content's own entries.
  EXPECT_EQ(wire(with_latest_message_time(hash, M({{"t", I(1)}}), 77)),
            wire(M({{"hash", B(hash)}, {"t", I(1)}, {"latestMessageTime", I(77)}})));
  EXPECT_EQ(wire(with_latest_message_time(hash, M({{"latestMessageTime", I(5)}}), 77)),
            wire(M({{"hash", B(hash)}, {"latestMessageTime", I(5)}})))
      << "a stored value wins";

  // The key "a" stands twice. map_set replaces the first one in place and leaves the second at 3;
  // the missing "c" goes to the end.
  CborValue::Map m = *M({{"a", I(1)}, {"b", I(2)}, {"a", I(3)}}).as_map();
  map_set(m, "a", T("x"));
  map_set(m, "c", T("y"));
  EXPECT_EQ(wire(CborValue::map(m)), wire(M({{"a", T("x")}, {"b", I(2)}, {"a", I(3)}, {"c", T("y")}})));
}

TEST(AnswerMapsTest, RealTimesSaturate) {
  struct Case {
    double in;
    int64_t out;
  };
  // The fraction is cut towards zero, so -1.9 gives -1 and not -2. Values beyond the 64-bit range,
  // infinity included, stop at its ends, and NaN becomes 0; a plain cast of these would be
  // undefined behaviour in C++.
  const Case cases[] = {
      {0, 0},
      {1.9, 1},
      {-1.9, -1},
      {1.7e12, 1700000000000},
      {1e30, std::numeric_limits<int64_t>::max()},
      {-1e30, std::numeric_limits<int64_t>::min()},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_i64(c.in), c.out) << c.in;
}

// Rows read back from a real `rendered.db`.
class RowsTest : public ::testing::Test {
 protected:
  // Runs `sql` with no bound parameters and turns each row into a `Row` through `next`. The
  // statement's columns must come in the order and storage class the chosen reader expects, or the
  // read fails.
  template <typename Row>
  sqlite::EngineResult<std::vector<Row>> read(const std::string& sql, RowReader<Row> next) {
    return read_rendered(rows_.db(), [&](sqlite::Connection& c) { return query_rows<Row>(c, sql, {}, next); });
  }
  backend::testing::RenderedRows rows_;
};

TEST_F(RowsTest, ADamagedRowIsLeftOutOfEveryList) {
  // Rows 1 and 4 are sound, 2 and 3 are damaged in two ways. The damage sits between the good
  // rows, so a read that stopped at the first bad row would lose row 4.
  rows_.put("profile", IdBytes(1), M({{"name", T("one")}, {"uid", B(IdBytes(9))}}));
  rows_.put_raw("profile", IdBytes(2), "{not json");
  // Valid JSON, but its buffer is no hexadecimal.
  rows_.put_raw("profile", IdBytes(3), R"({"uid": {"__buf": "zz"}})");
  rows_.put("profile", IdBytes(4), M({{"name", T("four")}}));

  auto plain = read<HashContentRow>("SELECT hash, content FROM profile ORDER BY hash", &next_hash_content_row);
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(wire(rows_to_array(std::span<const HashContentRow>(plain.value()))),
            wire(A({M({{"hash", B(IdBytes(1))}, {"name", T("one")}, {"uid", B(IdBytes(9))}}),
                    M({{"hash", B(IdBytes(4))}, {"name", T("four")}})})));

  // The CASE has no ELSE, so row 1 gets a NULL name and its map has no workspaceName, while row 4
  // gets "Team".
  auto named = read<HashContentNameRow>(
      "SELECT hash, content, CASE WHEN hash = x'" + base::to_hex(IdBytes(4)) +
          "' THEN 'Team' END FROM profile ORDER BY hash",
      &read_hash_content_name_row);
  ASSERT_TRUE(named.ok()) << named.error().message;
  EXPECT_EQ(wire(rows_to_array(std::span<const HashContentNameRow>(named.value()))),
            wire(A({M({{"hash", B(IdBytes(1))}, {"name", T("one")}, {"uid", B(IdBytes(9))}}),
                    M({{"hash", B(IdBytes(4))}, {"name", T("four")}, {"workspaceName", T("Team")}})})));

  // Constants stand in for the time and name columns: the real 12.9 comes out as the integer 12,
  // and the NULL name adds no entry.
  auto discussions = read<DiscussionRow>(
      "SELECT hash, content, 12.9, NULL FROM profile ORDER BY hash", &read_discussion_row);
  ASSERT_TRUE(discussions.ok()) << discussions.error().message;
  EXPECT_EQ(wire(rows_to_array(std::span<const DiscussionRow>(discussions.value()))),
            wire(A({M({{"hash", B(IdBytes(1))}, {"name", T("one")}, {"uid", B(IdBytes(9))},
                       {"latestMessageTime", I(12)}}),
                    M({{"hash", B(IdBytes(4))}, {"name", T("four")}, {"latestMessageTime", I(12)}})})));
}

// Unlike damaged content, which costs only its own row, a column of the wrong storage class fails
// the whole read.
TEST_F(RowsTest, AColumnOfAnotherStorageClassEndsTheRead) {
  struct Case {
    std::string sql;
    bool discussion;  // read as a discussion row, else as (hash, content)
  };
  // In turn: a text as hash, a blob as content, a text as time, and a blob as workspace name.
  const Case cases[] = {
      {"SELECT 'text', '{}'", false},
      {"SELECT x'01', x'02'", false},
      {"SELECT x'01', '{}', 'late', NULL", true},
      {"SELECT x'01', '{}', 1, x'00'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_FALSE(c.discussion ? read<DiscussionRow>(c.sql, &read_discussion_row).ok()
                              : read<HashContentRow>(c.sql, &next_hash_content_row).ok());
  }
  auto text = read<HashContentRow>("SELECT 'text', '{}'", &next_hash_content_row);
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().message.find("invalid column type"), std::string::npos) << text.error().message;

  // A time stored as an integer reads as well as a real one.
  auto integral = read<DiscussionRow>("SELECT x'01', '{}', 42, 'n'", &read_discussion_row);
  ASSERT_TRUE(integral.ok()) << integral.error().message;
  EXPECT_EQ(integral.value().at(0).latest_message_time, 42);
  EXPECT_EQ(integral.value().at(0).workspace_name, "n");

  // The single-column readers are as strict: the blob that read_bytes_row takes is refused by
  // read_text_row.
  auto one_blob = read<base::Bytes>("SELECT x'0102'", &read_bytes_row);
  ASSERT_TRUE(one_blob.ok());
  EXPECT_EQ(one_blob.value().at(0), H("0102"));
  EXPECT_FALSE(read<std::string>("SELECT x'0102'", &read_text_row).ok());
}

TEST_F(RowsTest, TemporalRowsOldestFirstWithRemovals) {
  render_sqlite::SqliteRenderer renderer(rows_.db(), {});
  // The table has to exist before the inserts below, which name no columns and so depend on the
  // order in which it was made.
  ASSERT_TRUE(renderer.ensure_temporal_table("workspace_members").ok());
  const std::string doc = "x'" + base::to_hex(IdBytes(7)) + "'";
  // Rows go in as b, a, c with times 20, 10 and 40, so insertion order differs from the
  // oldest-first order wanted. Row d is older than them all at 5 but belongs to another document,
  // and must not appear.
  rows_.exec("INSERT INTO workspace_members VALUES (" + doc + ", 'b', 20, NULL, 30, x'0909', "
             "'{\"userId\":{\"__buf\":\"0b\"}}');"
             "INSERT INTO workspace_members VALUES (" + doc + ", 'a', 10, NULL, NULL, NULL, '{\"userId\":{\"__buf\":\"0a\"}}');"
             "INSERT INTO workspace_members VALUES (" + doc + ", 'c', 40, NULL, 50, NULL, '[1]');"
             "INSERT INTO workspace_members VALUES (x'00', 'd', 5, NULL, NULL, NULL, '{}');");
  struct Case {
    const char* table;
    base::Bytes doc;
    std::string want;  // the array's debug form, or the error text
  };
  // Row a has no removal and gets no extra entries; row b gains removedAt 30 and removedBy. Row c
  // was removed at 50, but its content is an array, which has no place for the entry, so it comes
  // back as [1]. An unknown document and the table names that match nothing give an empty array,
  // not an error.
  const Case cases[] = {
      // The hyphen becomes "_".
      {"workspace-members", IdBytes(7),
       A({M({{"userId", B(H("0a"))}}), M({{"userId", B(H("0b"))}, {"removedAt", I(30)}, {"removedBy", B(H("0909"))}}),
          A({I(1)})})
           .debug()},
      {"workspace_members", IdBytes(8), A().debug()},
      {"discussion_members", IdBytes(7), A().debug()},
      {"no such; table", IdBytes(7), A().debug()},
      {"", IdBytes(7), A().debug()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto r = temporal_rows(rows_.db(), c.table, c.doc);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(CborValue::array(r.value()).debug(), c.want);
  }
  // Here one unreadable content fails the whole answer, where the profile lists above drop the row
  // and go on.
  rows_.exec("INSERT INTO workspace_members VALUES (" + doc + ", 'e', 60, NULL, NULL, NULL, '{oops');");
  auto bad = temporal_rows(rows_.db(), "workspace_members", IdBytes(7));
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the start, so this checks that the error text begins
  // with the prefix.
  EXPECT_EQ(bad.error().text.rfind("decode temporal row: ", 0), 0u) << bad.error().text;
}

}  // namespace
}  // namespace frame
