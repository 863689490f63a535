// Writes the document store's seed inputs with its own writers:
//   seeds_document-store <corpus folder>
// envelope_inject/: envelopes of documents and edits a store made;
// json_bridge/: those documents in both directions; schema/: schemas of the
// declaration kinds with instances that pass and fail.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "document-store/operators.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "envelope_wire.hpp"
#include "document-store/json_bridge.hpp"

namespace {

namespace fs = std::filesystem;
using cbor::CborValue;

void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
void put(const fs::path& dir, const std::string& name, const base::Bytes& bytes) {
  put(dir, name, std::string(bytes.begin(), bytes.end()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path work = fs::temp_directory_path() / "quorin-seeds-document-store";
  fs::remove_all(work);
  fs::create_directories(work);
  base::Bytes key(32, 0x6b);
  auto sql = sqlite::SqlitePersistence::open_encrypted(work / "ds.db", base::SecretBytes<32>(key.data()));
  if (!sql.ok()) return 1;
  store::Store st(sql.value());
  const base::Bytes uid(32, 0x01);

  CborValue::Map post;
  post.emplace_back(CborValue::text("_type"), CborValue::text("post"));
  post.emplace_back(CborValue::text("uid"), CborValue::bytes(uid));
  post.emplace_back(CborValue::text("title"), CborValue::text("hello"));
  post.emplace_back(CborValue::text("n"), CborValue::integer(-3));
  post.emplace_back(CborValue::text("f"), CborValue::floating(1.5));
  post.emplace_back(CborValue::text("tags"), cbor::cbor_text_array({"a", "b"}));
  post.emplace_back(CborValue::text("blob"), CborValue::bytes(base::Bytes{1, 2, 3}));
  auto created = st.create("post", store::Document(post), uid);
  if (!created.ok()) {
    std::fprintf(stderr, "create: %s\n", created.error().text().c_str());
    return 1;
  }
  CborValue::Map set;
  set.emplace_back(CborValue::text("title"), CborValue::text("changed"));
  CborValue::Map program;
  program.emplace_back(CborValue::text("$set"), CborValue::map(set));
  auto update = operators::parse_update(CborValue::map(program));
  store::Filter filter;
  filter.predicates.push_back(store::FilterPredicate::eq(
      "hash", CborValue::bytes(base::ByteView(created.value().data(), created.value().size()))));
  if (update.ok()) (void)st.apply_local_edit(uid, filter, update.value(), std::nullopt);

  auto log = sql.value()->log_of_root(created.value());
  int n = 0;
  if (log.ok()) {
    for (const auto& entry : log.value()) {
      const base::Bytes env = store::encode_envelope(store::Envelope::from_log_entry(entry));
      put(out / "envelope_inject", "writer-" + std::to_string(n), env);
      auto doc = cbor::decode(entry.cbor);
      base::Bytes cbor_in{0};
      cbor_in.insert(cbor_in.end(), entry.cbor.begin(), entry.cbor.end());
      put(out / "json_bridge", "cbor-" + std::to_string(n), cbor_in);
      if (doc.ok()) {
        auto text = schema_validator::value_to_json_text(doc.value());
        if (text.ok()) put(out / "json_bridge", "json-" + std::to_string(n), "\x01" + text.value());
      }
      ++n;
    }
  }

  const char* schemas[][2] = {
      {R"({"type":"object","properties":{"title":{"type":"string","minLength":1,"maxLength":80,"pattern":"^[a-z]+$"}},"required":["title"],"additionalProperties":false})",
       R"({"title":"hello"})"},
      {R"({"type":"object","properties":{"n":{"type":"integer","minimum":0,"maximum":10}}})", R"({"n":11})"},
      {R"({"type":"array","items":{"enum":["a","b",1,null]}})", R"(["a","c"])"},
      {R"({"type":"string","pattern":"^\\d{3}-\\d{4}$"})", R"("555-1234")"},
      {R"({"pattern":"^a+++$"})", R"("aaaaaaaaaaaaaaaaaaaaA")"},
      {R"({"pattern":"(a+)+$"})", R"("aaaaaaaaaaaaaaaaaaaaaaaa!")"},
      {R"({"pattern":"(a|aa)*b"})", R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")"},
      {R"({"pattern":"a{1,99999999999999999999,}"})", R"("a{1,99999999999999999999,}")"},
      {R"~({"pattern":"x**|y?+*|[^]\\u00e9\\cJ(?<n>z)"})~", R"("yyy")"},
      {R"(true)", R"(1)"},
  };
  int i = 0;
  for (const auto& s : schemas) put(out / "schema", "seed-" + std::to_string(i++), std::string(s[0]) + "\n" + s[1]);
  fs::remove_all(work);
  return 0;
}
