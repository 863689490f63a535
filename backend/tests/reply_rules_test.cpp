// Who may rewrite and remove replies to a comment, through the page's
// document methods over a real store: the rules the page writes when it
// opens replies, the comment type's declared rules, and the open map that
// let anyone rewrite every reply and nobody remove one.
#include <gtest/gtest.h>

#include "document-store/schema_answers.hpp"
#include "page_store.hpp"

namespace backend {
namespace {

using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::M;
using sorv_test::T;
using testing::PageAnswer;
using testing::PageStore;

const base::Bytes kA(32, 0xa1), kB(32, 0xb2), kC(32, 0xc3);

CborValue hash_of(const PageAnswer& a) {
  EXPECT_TRUE(a.ok()) << a.describe();
  return a.ok() ? *a.value : CborValue::null();
}

// The rules of a comment that lets anyone reply.
CborValue opening_rules() {
  return M({{"*", T("uid")},
            {"$delete", T("uid")},
            {"write", T("uid")},
            {"$child", M({{"comment", M({{"$create", T("any")}, {"*", T("uid")}, {"$delete", A({T("uid"), T("^uid")})}})}})}});
}

// What opening replies used to write.
CborValue open_map_rules() {
  return M({{"*", T("uid")},
            {"$delete", T("uid")},
            {"write", T("uid")},
            {"$child", M({{"comment", M({{"$create", T("any")}, {"*", T("any")}})}})}});
}

class ReplyRules : public ::testing::Test {
 protected:
  ReplyRules() { page_.add_document_methods(); }

  CborValue add_comment(const base::Bytes& author, CborValue write) {
    return hash_of(page_.call("document.add", A({B(author), T("comment"),
                                                 M({{"uid", B(author)},
                                                    {"comment", T("question")},
                                                    {"share", M({{"public", M({{"license", T("SRL")}})}})},
                                                    {"write", std::move(write)}})})));
  }
  CborValue add_reply(const base::Bytes& author, const CborValue& to) {
    return hash_of(page_.call("document.add", A({B(author), T("comment"),
                                                 M({{"uid", B(author)},
                                                    {"comment", T("answer")},
                                                    {"replyTo", to},
                                                    {"parent", to},
                                                    {"share", M({{"ref", T("parent")}})}})})));
  }
  PageAnswer edit(const base::Bytes& who, const CborValue& hash) {
    return page_.call("document.edit",
                      A({B(who), M({{"hash", hash}}), M({{"$set", M({{"comment", T("rewritten")}})}})}));
  }
  PageAnswer remove(const base::Bytes& who, const CborValue& hash) {
    return page_.call("document.delete", A({B(who), hash}));
  }

  PageStore page_;
};

TEST_F(ReplyRules, AuthorsRewriteAndRemoveTheirReplies) {
  // What `schema.writeRules` ["comment"] answers the page.
  const auto comment_type = page_.store().schema("comment");
  ASSERT_TRUE(comment_type);
  const CborValue declared = store::write_rules_to_value(*comment_type);

  struct Case {
    const char* name;
    CborValue rules;
    bool others_rewrite;  // B may rewrite A's reply
    bool owners_remove;   // the comment's author may remove B's reply
  };
  const std::vector<Case> cases = {
      {"opening rules", opening_rules(), false, true},
      {"declared rules", declared, false, true},
      {"open map", open_map_rules(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CborValue comment = add_comment(kA, c.rules);
    const CborValue a_reply = add_reply(kA, comment);
    const CborValue b_reply = add_reply(kB, comment);

    const PageAnswer foreign_edit = edit(kB, a_reply);
    EXPECT_EQ(foreign_edit.ok(), c.others_rewrite) << foreign_edit.describe();
    if (!c.others_rewrite) {
      EXPECT_NE(foreign_edit.message.find("write"), std::string::npos) << foreign_edit.message;
    }
    EXPECT_TRUE(edit(kB, b_reply).ok());

    const PageAnswer stranger_delete = remove(kC, a_reply);
    EXPECT_FALSE(stranger_delete.ok());
    const PageAnswer owner_delete = remove(kA, b_reply);
    EXPECT_EQ(owner_delete.ok(), c.owners_remove) << owner_delete.describe();
    if (c.owners_remove) {
      EXPECT_TRUE(remove(kA, a_reply).ok()) << "the reply's author removes it";
    }
  }
}

}  // namespace
}  // namespace backend
