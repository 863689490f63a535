/*
 * Answers three page methods over statements: one writes through react, one summarizes a list of
 * subjects, and one lists the caller's own marks about a person. The two reading methods answer
 * Malformed for missing or wrong arguments and Failed when loading or summarizing goes wrong;
 * forum_react passes on the error that react gives.
 */
#include "forums/statements/methods.hpp"

#include <algorithm>

#include "forums/arguments.hpp"
#include "forums/values.hpp"
#include "forums/reads.hpp"
#include "forums/statements/loading.hpp"
#include "forums/statements/react.hpp"
#include "forums/statements/summaries.hpp"
#include "forums/types.hpp"
#include "sorv-app-base/rpc_codes.hpp"
#include "sorv-app-base/sync_signals.hpp"

namespace statements {

using cbor::CborValue;

frame::Answer forum_react(const forums::MethodDeps& deps, const forums::Arguments& args) {
  // Returns early on an error, so the notification goes out only after a change was stored.
  QTRY(ReactOutcome done, react(deps.services, args));
  app_base::sync::emit_peer_notify(*deps.bus);
  return CborValue::map(forums::map_from_pairs(
      {{"hash", CborValue::bytes(base::ByteView(done.hash))}, {"withdrawn", CborValue::boolean(done.withdrawn)}}));
}

frame::Answer forum_statements(const forums::MethodDeps& deps, const forums::Arguments& args) {
  auto uid = args.uid;
  auto key = args.key;
  const CborValue::Array* list = args.subjects ? &*args.subjects : nullptr;
  if (!uid || !key || !list) return rpc::error(rpc::Code::Malformed, kExpectStatements);
  std::vector<base::Id32> subjects;
  subjects.reserve(list->size());
  // All subjects are checked before any statement is read, so one bad hash refuses the whole
  // request rather than leaving a gap in the answers.
  for (const CborValue& s : *list) {
    auto id = forums::id_of(&s);
    if (!id) return rpc::error(rpc::Code::Malformed, kSubjectsAreHashes);
    subjects.push_back(*id);
  }
  auto answer = summarize(deps.services, deps.rendered, *uid, *key, subjects);
  if (!answer.ok()) return rpc::error(rpc::Code::Failed, answer.error());
  return std::move(answer).value();
}

frame::Answer forum_notes(const forums::MethodDeps& deps, const forums::Arguments& args) {
  auto uid = args.uid;
  auto key = args.key;
  auto subject = args.subject;
  if (!uid || !key || !subject) return rpc::error(rpc::Code::Malformed, kExpectNotes);
  auto follow = forums::find_follow(*deps.services->store, *uid, *key);
  if (!follow) return CborValue::array();
  auto loaded = load_forum_statements(*deps.services->store, deps.rendered, *key, follow->license);
  if (!loaded.ok()) return rpc::error(rpc::Code::Failed, loaded.error());

  std::vector<const LoadedStatement*> marks;
  // s refers to an element of loaded, not to the temporary list of references, so its address
  // stays good after the loop as long as loaded is alive and unchanged.
  for (const LoadedStatement& s : latest_statements(*loaded)) {
    const StatementFields& f = s.fields;
    if (f.uid == *uid && f.kind == "mark" && f.subject_type == "identity" && f.subject == *subject)
      marks.push_back(&s);
  }
  // The hash as second key makes the order complete: times 100, 300 and 300 come out as both 300s
  // by hash, then 100.
  std::sort(marks.begin(), marks.end(), [](const LoadedStatement* a, const LoadedStatement* b) {
    if (a->created_at != b->created_at) return a->created_at > b->created_at;
    return a->fields.hash < b->fields.hash;
  });
  CborValue::Array out;
  out.reserve(marks.size());
  for (const LoadedStatement* s : marks) out.push_back(statement_entry(*s));
  return CborValue::array(std::move(out));
}

}  // namespace statements
