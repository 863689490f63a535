// Writes the app base's seed inputs for the page-documents target:
//   seeds_sorv-app-base <corpus folder>
// page_documents/: runs of calls as the page makes them (a document added,
// then read, edited with each update operator and with filters by hash and
// by content, saved, deleted and restored, purged, inspected; the schema
// and listing methods). Each run is played against the target's own
// fixture first and is written only when every call in it was accepted, so
// every seed passes the frame's argument checks.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "page_store.hpp"

namespace {

namespace fs = std::filesystem;
using cbor::CborValue;

CborValue T(const char* s) { return CborValue::text(s); }
CborValue M(std::vector<std::pair<const char*, CborValue>> entries) {
  CborValue::Map m;
  for (auto& [k, v] : entries) m.emplace_back(CborValue::text(k), std::move(v));
  return CborValue::map(std::move(m));
}
CborValue A(std::vector<CborValue> items) { return CborValue::array(std::move(items)); }
CborValue call(const char* method, std::vector<CborValue> args) { return A({T(method), A(std::move(args))}); }

const CborValue kUid = CborValue::bytes(base::Bytes(32, 0x01));
const CborValue kOther = CborValue::bytes(base::Bytes(32, 0x02));
// The last hash an answer gave (page_store.hpp).
const CborValue kLast = CborValue::bytes(base::Bytes(32, 0x00));

// The document's own write rules, as the document store's seeds give them:
// open fields, one only its writer may change, one nobody may, a list of
// identities, a rule map, deletion by anyone.
CborValue write_rules() {
  return M({{"*", T("any")},
            {"secret", T("uid")},
            {"locked", T("none")},
            {"n", A({kUid})},
            {"tags", M({{"add", T("any")}, {"remove", T("uid")}})},
            {"$delete", T("any")}});
}
CborValue card(const char* title, int64_t n) {
  return M({{"title", T(title)},
            {"n", CborValue::integer(n)},
            {"tags", cbor::cbor_text_array({"a", "b", "c"})},
            {"write", write_rules()}});
}
CborValue add_card(const char* title = "first", int64_t n = 1) {
  return call("document.add", {kUid, T("card"), card(title, n)});
}
CborValue edit(CborValue filter, CborValue update) { return call("document.edit", {kUid, std::move(filter), std::move(update)}); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path out = fs::path(argv[1]) / "page_documents";
  fs::create_directories(out);
  const std::vector<std::pair<const char*, std::vector<CborValue>>> runs = {
      {"add-read", {add_card(), call("document.get", {kLast}), call("debug.ds.get", {kLast}),
                    call("debug.document.inspect", {kLast, CborValue::integer(10), CborValue::integer(0)}),
                    call("debug.document.edits", {kLast}), call("debug.document.verify", {kLast})}},
      {"get-hex", {call("document.get", {T("0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef")})}},
      {"set-unset", {add_card("set"), edit(kLast, M({{"$set", M({{"title", T("second")}, {"extra:deep", CborValue::integer(2)}})}})),
                     edit(M({{"hash", kLast}, {"title", T("second")}}), M({{"$unset", M({{"extra", T("")}})}}))}},
      {"inc", {add_card("inc"), edit(kLast, M({{"$inc", M({{"n", CborValue::integer(5)}})}}))}},
      {"push-add", {add_card("push"), edit(kLast, M({{"$push", M({{"tags", T("d")}})},
                                                      {"$addToSet", M({{"tags", M({{"@each", cbor::cbor_text_array({"a", "e"})}})}})}}))}},
      {"pull", {add_card("pull"), edit(kLast, M({{"$pull", M({{"tags", T("a")}})}, {"$pullAll", M({{"tags", cbor::cbor_text_array({"b", "c"})}})}}))}},
      {"positional", {call("document.add", {kUid, T("card"), M({{"title", T("positional")},
                                                                {"items", A({M({{"id", T("i1")}, {"v", CborValue::integer(1)}}),
                                                                             M({{"id", T("i2")}, {"v", CborValue::integer(2)}})})},
                                                                {"write", write_rules()}})}),
                      edit(M({{"hash", kLast}, {"items:id", T("i2")}}), M({{"$set", M({{"items:@:v", CborValue::integer(3)}})}}))}},
      {"delete-restore", {add_card("gone"), edit(kLast, M({{"$delete", CborValue::boolean(true)}})),
                          call("trash.list", {M({{"limit", CborValue::integer(5)}})})}},
      {"save", {add_card("saved"), call("document.save", {kUid, kLast, card("saved again", 2)})}},
      {"delete-trash", {add_card("trashed"), call("document.delete", {kUid, kLast}), call("trash.list", {}),
                        call("trash.restore", {kUid, kLast})}},
      {"purge", {add_card("purged"), call("document.purge", {kLast})}},
      {"group", {call("document.add", {kUid, T("group"), M({{"name", T("g")}, {"write", write_rules()}})}),
                 edit(kLast, M({{"$push", M({{"members", M({{"id", T("0202020202020202020202020202020202020202020202020202020202020202")},
                                                               {"role", T("member")}})}})}}))}},
      {"log", {call("document.add", {kUid, T("log"), M({{"entries", A({M({{"id", T("e1")}, {"v", CborValue::integer(1)}})})}, {"write", write_rules()}})}),
               edit(kLast, M({{"$push", M({{"entries", M({{"id", T("e2")}, {"v", CborValue::integer(2)}})}})}}))}},
      {"list", {add_card("listed"), call("debug.ds.list", {CborValue::null(), M({{"limit", CborValue::integer(3)}, {"skip", CborValue::integer(0)}})}),
                call("debug.ds.list", {T("card"), M({{"parent", kLast}})})}},
      {"schema", {call("schema.list", {}), call("schema.get", {T("card")}), call("schema.capabilities", {T("card")}),
                  call("schema.writeRules", {T("card")}), call("schema.allCapabilities", {})}},
  };
  page_fuzz::PageStore page("quorin-seeds-page-documents");
  int failed = 0;
  for (const auto& [name, calls] : runs) {
    for (const CborValue& c : calls) {
      const CborValue::Array& parts = *c.as_array();
      auto answer = page.call(*parts[0].as_text(), parts[1]);
      if (!answer.ack) {
        std::fprintf(stderr, "%s: %s answered %lld %s\n", name, parts[0].as_text()->c_str(),
                     static_cast<long long>(answer.code), answer.message.c_str());
        failed = 1;
      }
    }
    const base::Bytes bytes = cbor::encode_to_vec(A(calls));
    std::ofstream(out / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return failed;
}
