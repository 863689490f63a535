// A store over a keyed ds.db with the forum types registered and the store
// tests' signer, recording the rows it renders into a keyed rendered.db that has the backend's
// read schema; builders of follows, posts and comments; direct writes of
// rendered rows for what the store would never render.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "document-store/doc_cbor.hpp"
#include "document-store/render_sqlite.hpp"
#include "document-store/schema_answers.hpp"
#include "forums/keys.hpp"
#include "forums/statements/schema.hpp"
#include "forums/types.hpp"
#include "lib/read_schema.hpp"
#include "rendered_db.hpp"
#include "store_support.hpp"

namespace forums::testing {

using base::Bytes;
using base::Id32;
using cbor::CborValue;
using namespace testcbor;
using Fields = std::vector<std::pair<std::string, CborValue>>;

inline const Id32& license() { return store::license_v1(); }
inline Id32 other_license() { return Id(0x4c); }

class ForumFixture : public store_test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    for (auto decl : {forum_post_schema(), forum_comment_schema(), forum_follow_schema(),
                      statements::forum_statement_schema()})
      ASSERT_TRUE(store_.register_schema(decl, {}).ok()) << decl.type;
    backend::ensure_read_schema(rendered_.db());
    auto renderer = std::make_shared<render_sqlite::SqliteRenderer>(
        rendered_.db(), render_sqlite::RegisteredTables::of_store(store_));
    store_.with_render_handler([renderer, log = render_.handler()](std::span<const store::RenderRow> rows) {
      (void)log(rows);
      return renderer->render(rows);
    });
  }

  static Bytes user(uint8_t fill) { return store_test::uid_of(fill); }

  // A document of `type` by `author` with the type's own write rules.
  // A later field of the same name replaces an earlier one.
  store::StoreResult<Id32> create(const std::string& type, uint8_t author, Fields fields, CborValue share) {
    Fields all{{"uid", B(user(author))}};
    for (auto& f : fields) {
      auto same = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.first == f.first; });
      if (same != all.end()) same->second = std::move(f.second);
      else all.push_back(std::move(f));
    }
    all.emplace_back("share", std::move(share));
    all.emplace_back("write", store::write_rules_to_value(*store_.schema(type)));
    return store_.create(type, D(std::move(all)), user(author));
  }
  Id32 must(store::StoreResult<Id32> r) {
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : Id32{};
  }

  Id32 post(const Id32& forum, Fields extra = {}, const Id32& lic = license(), uint8_t author = 1) {
    Fields f{{"forum", BI(forum)}, {"license", BI(lic)}, {"title", T("post " + std::to_string(++posts_))}};
    for (auto& e : extra) f.push_back(std::move(e));
    return must(create("forumPost", author, std::move(f), public_share()));
  }
  Id32 comment(const Id32& forum, const Id32& on, Fields extra = {}, const Id32& lic = license(), uint8_t author = 1) {
    Fields f{{"forum", BI(forum)}, {"license", BI(lic)}, {"post", BI(on)}, {"body", T("comment")}};
    for (auto& e : extra) f.push_back(std::move(e));
    return must(create("forumComment", author, std::move(f), public_share()));
  }
  Id32 follow(uint8_t author, const Id32& forum, Fields extra = {}, const Id32& lic = license()) {
    Fields f{{"forum", BI(forum)}, {"title", T("Forum")}, {"license", BI(lic)}};
    for (auto& e : extra) f.push_back(std::move(e));
    return must(create("forumFollow", author, std::move(f), M({{"self", Bool(true)}})));
  }

  // Writes a row straight into a rendered table.
  void put_row(const std::string& table, const Bytes& hash, const std::string& content) {
    rendered_.exec("INSERT INTO " + table + " (hash, content) VALUES (x'" + store::to_hex(hash) + "', '" + content +
                   "')");
  }
  void delete_row(const std::string& table, const Id32& hash) {
    rendered_.exec("DELETE FROM " + table + " WHERE hash = x'" + store::to_hex(base::ByteView(hash)) + "'");
  }

  backend::testing::RenderedDb rendered_;
  int posts_ = 0;
};

}  // namespace forums::testing
