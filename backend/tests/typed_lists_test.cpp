// The typed lists (albums, playlists and presentations a user is a member
// of, or all under one parent, with their workspace's name) and the item
// history of `schema.temporal`, over a real store rendering into
// `rendered.db`.
#include <gtest/gtest.h>

#include "page_store.hpp"

namespace backend {
namespace typed_lists_test {
namespace {

using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::I;
using sorv_test::M;
using sorv_test::Null;
using sorv_test::T;
using sorv_test::U;
using sorv_test::wire;
using testing::items;
using testing::PageStore;
using testing::texts_of;

const base::Bytes kAnn(32, 0xa1), kBob(32, 0xb2), kCid(32, 0xc3);

// Wrapping the id as a CBOR byte string gives the form that arguments use and that answers are
// compared with.
CborValue bytes(const base::Id32& id) { return CborValue::bytes(base::ByteView(id)); }
CborValue members(std::vector<base::Bytes> users) {
  CborValue::Array out;
  for (auto& u : users) out.push_back(M({{"userId", B(u)}, {"role", T("member")}}));
  return CborValue::array(std::move(out));
}
// Rules that let anyone write the document and add children to it.
CborValue open_rules() {
  CborValue any_child = M({{"$create", T("any")}, {"$delete", T("any")}, {"*", T("any")}});
  return M({{"*", T("any")},
            {"$delete", T("any")},
            {"$child", M({{"album", any_child}, {"playlist", any_child}, {"presentation", any_child}})}});
}

class TypedListsTest : public ::testing::Test {
 protected:
  // A document of `type` named `name`, created at `time`, owned by Ann.
  base::Id32 make(const std::string& type, const std::string& name, uint64_t time, std::vector<base::Bytes> users,
                  std::optional<base::Id32> parent = std::nullopt) {
    // Ann is both the `uid` and the caller, whoever the members are, so an album with only Bob in
    // it tells membership apart from ownership. `time` becomes the created time that the lists
    // sort by.
    std::vector<std::pair<std::string, CborValue>> fields{
        {"uid", B(kAnn)}, {"time", U(time)}, {"name", T(name)}, {"write", open_rules()}};
    if (!users.empty()) fields.emplace_back("members", members(std::move(users)));
    if (parent) fields.emplace_back("parent", bytes(*parent));
    return page_.create(type, M(std::move(fields)), kAnn);
  }

  std::vector<std::string> names(const std::string& method, CborValue args) {
    return texts_of(items(page_.call(method, std::move(args))), "name");
  }

  PageStore page_;
};

TEST_F(TypedListsTest, MembersFormAndParentForm) {
  // The albums are not written in the order of their times (3, 5, 4, 2), so the newest-first
  // answers below cannot come from insertion order. Ann owns all four but is a member of two.
  const base::Id32 studio = make("workspace", "Studio", 1, {kAnn});
  make("album", "mine inside", 3, {kAnn}, studio);
  make("album", "mine alone", 5, {kAnn, kCid});
  make("album", "bobs", 4, {kBob});
  make("album", "bobs inside", 2, {kBob}, studio);
  make("playlist", "a playlist", 6, {kAnn}, studio);

  struct Case {
    const char* what;
    CborValue args;
    std::vector<std::string> names;
  };
  // A parent given as a byte string switches to the parent form, and the first argument then no
  // longer narrows the answer: Cid gets both albums under Studio, times 3 and 2. A parent of text,
  // or options that are an array, leave the members form in force. Of two `parent` keys the
  // integer is passed over and the byte string used. A parent of 31 bytes still counts as given,
  // so the answer is empty instead of Ann's own albums.
  const Case cases[] = {
      {"members form", A({B(kAnn)}), {"mine alone", "mine inside"}},
      {"another member", A({B(kBob)}), {"bobs", "bobs inside"}},
      {"parent form, whoever is a member", A({B(kCid), M({{"parent", bytes(studio)}})}),
       {"mine inside", "bobs inside"}},
      {"a parent of text is the members form", A({B(kAnn), M({{"parent", T("t")}})}), {"mine alone", "mine inside"}},
      {"the first parent of bytes counts", A({B(kAnn), M({{"parent", I(1)}, {"parent", bytes(studio)}})}),
       {"mine inside", "bobs inside"}},
      {"options that are no map", A({B(kAnn), A({bytes(studio)})}), {"mine alone", "mine inside"}},
      {"no member", A({B(32, 0x0f)}), {}},
      {"a parent without children", A({B(kAnn), M({{"parent", B(31, 1)}})}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names("album.list", c.args), c.names) << c.what;

  // Each method lists its own type only.
  EXPECT_EQ(names("playlist.list", A({B(kAnn)})), std::vector<std::string>{"a playlist"});
  EXPECT_EQ(names("presentation.list", A({B(kAnn)})), std::vector<std::string>{});
}

TEST_F(TypedListsTest, TheWorkspaceNameComesLastWhenThereIsOne) {
  const base::Id32 studio = make("workspace", "Studio", 1, {kAnn});
  const base::Id32 inside = make("album", "inside", 3, {kAnn}, studio);
  const base::Id32 other = make("album", "other", 2, {kAnn});
  // This album has a parent, but the parent is an album, so no workspace name may be found for it.
  make("album", "under an album", 4, {kAnn}, other);
  // A workspace row without a name.
  page_.rendered().exec("INSERT INTO workspace (hash, content) VALUES (x'" + base::to_hex(base::Bytes(32, 0x99)) +
                        "', '{\"uid\":{\"__buf\":\"00\"}}')");
  // The row goes straight into the table because its parent has to be the nameless workspace
  // above. It lists Ann in `members`, which brings it into her list, and its `createdAt` of 0 puts
  // it last.
  page_.rendered().exec("INSERT INTO album (hash, content) VALUES (x'0a', '{\"name\":\"under a nameless one\","
                        "\"createdAt\":0,\"parent\":{\"__buf\":\"" + base::to_hex(base::Bytes(32, 0x99)) +
                        "\"},\"members\":[{\"userId\":{\"__buf\":\"" + base::to_hex(kAnn) + "\"}}]}')");

  auto listed = items(page_.call("album.list", A({B(kAnn)})));
  ASSERT_EQ(texts_of(listed, "name"),
            (std::vector<std::string>{"under an album", "inside", "other", "under a nameless one"}));
  // The three albums without a name cover a parent of another type, no parent at all and a
  // workspace without a name; each of them keeps its row.
  EXPECT_EQ(texts_of(listed, "workspaceName"), (std::vector<std::string>{"<none>", "Studio", "<none>", "<none>"}));
  // The position of the keys is part of the answer, so the map is read by its first and last
  // entries; `get` would not show where a key stands.
  const auto& entries = *listed[1].as_map();
  EXPECT_EQ(*entries.front().first.as_text(), "hash");
  EXPECT_EQ(wire(entries.front().second), wire(bytes(inside)));
  EXPECT_EQ(*entries.back().first.as_text(), "workspaceName");
}

TEST_F(TypedListsTest, RowsThatDoNotConvertAreLeftOut) {
  make("album", "good", 1, {kAnn});
  // Unquoted keys, single quotes and a trailing comma are JSON5: SQLite's JSON functions can read
  // it, while the conversion to CBOR refuses it. The row names Ann and has a `createdAt` of 2, so
  // it would come ahead of `good` if it were kept.
  const std::string ann = "[{userId:{__buf:\"" + base::to_hex(kAnn) + "\"}}]";
  page_.rendered().exec("INSERT INTO album (hash, content) VALUES (x'01', '{name:''loose'',members:" + ann +
                        ",createdAt:2,}')");
  EXPECT_EQ(names("album.list", A({B(kAnn)})), std::vector<std::string>{"good"});
}

TEST_F(TypedListsTest, RowsThatAreNotJsonAreLeftOutWithOneLine) {
  make("album", "good", 1, {kAnn});
  page_.rendered().exec("INSERT INTO album (hash, content) VALUES (x'02', 'not json')");
  // Capturing starts after the rows are written, so the comparison below covers just what the list
  // call prints.
  sorv_test::CaptureStderr err;
  EXPECT_EQ(names("album.list", A({B(kAnn)})), std::vector<std::string>{"good"});
  EXPECT_EQ(err.lines(), std::vector<std::string>{"album.list: rows whose content is not JSON left out"});
}

TEST_F(TypedListsTest, TypedListsRefuseMalformedArguments) {
  struct Case {
    CborValue args;
    std::string message;
  };
  const Case cases[] = {
      {M({{"uid", B(kAnn)}}), "args must be array"},
      {A(), "expected [uid: bytes]"},
      {A({T("uid")}), "expected [uid: bytes]"},
      {A({Null(), B(kAnn)}), "expected [uid: bytes]"},
  };
  for (const char* method : {"album.list", "playlist.list", "presentation.list"})
    for (const auto& c : cases) {
      auto a = page_.call(method, c.args);
      EXPECT_EQ(a.code, 400) << method << " " << wire(c.args);
      EXPECT_EQ(a.message, c.message) << method << " " << wire(c.args);
    }
  auto none = page_.call("album.list", std::nullopt);
  EXPECT_EQ(none.message, "expected [uid: bytes]");
}

TEST_F(TypedListsTest, ADatabaseFailureNamesTheMethod) {
  // A missing table makes the statement itself fail, which has to surface as a 500 and not as an
  // empty list.
  page_.rendered().exec("DROP TABLE playlist");
  auto a = page_.call("playlist.list", A({B(kAnn)}));
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.message.rfind("playlist.list: ", 0), 0u) << a.message;
  // The failed call let go of the database.
  EXPECT_TRUE(page_.call("album.list", A({B(kAnn)})).ok());
}

// ---- Item history -------------------------------------------------------------

TEST_F(TypedListsTest, HistoryOfMembersOldestFirstWithRemovals) {
  // A save replaces the whole document, so the edit below repeats the name and the rules; the
  // history comes from the difference between the two `members` arrays.
  const base::Id32 studio = make("workspace", "Studio", 1, {kAnn, kBob});
  // Bob leaves, Cid joins.
  auto edited = page_.store().save(
      kAnn, studio,
      *store::Document::from_value(M({{"uid", B(kAnn)}, {"name", T("Studio")}, {"write", open_rules()},
                                      {"members", members({kAnn, kCid})}})));
  ASSERT_TRUE(edited.ok()) << edited.error().text();

  // Ann's membership runs through both versions and stays one row. Bob's row is kept and marked as
  // removed, and Cid adds the third.
  auto history = items(page_.call("schema.temporal", A({T("workspace-members"), bytes(studio)})));
  ASSERT_EQ(history.size(), 3u);
  std::vector<std::string> who, removed_at, removed_by;
  for (const auto& row : history) {
    who.push_back(wire(*row.get("userId")));
    removed_at.push_back(row.get("removedAt") ? "at" : "-");
    const CborValue* by = row.get("removedBy");
    removed_by.push_back(by ? wire(*by) : "-");
  }
  EXPECT_EQ(who, (std::vector<std::string>{wire(B(kAnn)), wire(B(kBob)), wire(B(kCid))}));
  EXPECT_EQ(removed_at, (std::vector<std::string>{"-", "at", "-"}));
  EXPECT_EQ(removed_by, (std::vector<std::string>{"-", wire(B(kAnn)), "-"}));
  EXPECT_EQ(*history[1].as_map()->back().first.as_text(), "removedBy");

  // The same table under its own name; another document has no history.
  EXPECT_EQ(items(page_.call("schema.temporal", A({T("workspace_members"), bytes(studio)}))).size(), 3u);
  EXPECT_EQ(items(page_.call("schema.temporal", A({T("workspace_members"), B(32, 1)}))).size(), 0u);
}

TEST_F(TypedListsTest, HistoryOfATableThatIsNotThereIsEmpty) {
  // The table name comes from the caller, so an unknown name, a table that holds no history and an
  // SQL keyword all have to end in an empty array rather than a database error.
  for (const char* table : {"album_members", "no such table", "", "workspace", "select"}) {
    auto a = page_.call("schema.temporal", A({T(table), B(32, 1)}));
    ASSERT_TRUE(a.ok()) << table << ": " << a.message;
    EXPECT_EQ(wire(*a.value), wire(A())) << table;
  }
}

TEST_F(TypedListsTest, HistoryRowsThatDoNotDecodeFailTheCall) {
  make("workspace", "Studio", 1, {kAnn});
  struct Case {
    const char* row;
    const char* prefix;
  };
  const Case cases[] = {
      {"{not json", "decode temporal row: "},
      {"{\"userId\":{\"__buf\":\"zz\"}}", "invalid __buf hex: "},
  };
  for (const auto& c : cases) {
    // Both cases use the same document hash, so the rows of the case before are cleared first. The
    // row added at 1 decodes and the one added at 2 does not: one bad row fails the whole history,
    // whereas the lists leave such rows out.
    page_.rendered().exec("DELETE FROM workspace_members WHERE doc_hash = x'07'");
    page_.rendered().exec(std::string("INSERT INTO workspace_members (doc_hash, key, added_at, row) VALUES "
                                      "(x'07', 'k', 1, '{}'), (x'07', 'k', 2, '") + c.row + "')");
    // A hash of one byte is accepted and matches `x'07'`; the argument has to be a byte string but
    // need not have 32 bytes.
    auto a = page_.call("schema.temporal", A({T("workspace_members"), B(base::Bytes{7})}));
    EXPECT_EQ(a.code, 500) << c.row;
    EXPECT_EQ(a.message.rfind(c.prefix, 0), 0u) << a.message;
  }
}

TEST_F(TypedListsTest, HistoryRefusesMalformedArguments) {
  struct Case {
    CborValue args;
    std::string message;
  };
  // Swapped arguments fail on the table name and get the general message; once the name is text, a
  // missing or wrongly typed hash is reported by its position.
  const Case cases[] = {
      {M({{"table", T("workspace_members")}}), "args must be array"},
      {A(), "expected [table: string, docHash: bytes]"},
      {A({B(32, 1), T("workspace_members")}), "expected [table: string, docHash: bytes]"},
      {A({T("workspace_members")}), "expected docHash: bytes at arg 1"},
      {A({T("workspace_members"), T("hash")}), "expected docHash: bytes at arg 1"},
  };
  for (const auto& c : cases) {
    auto a = page_.call("schema.temporal", c.args);
    EXPECT_EQ(a.code, 400) << wire(c.args);
    EXPECT_EQ(a.message, c.message) << wire(c.args);
  }
}

}  // namespace
}  // namespace typed_lists_test
}  // namespace backend
