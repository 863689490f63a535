/*
 * Carries out one request to state something about a post, comment or person. react validates the
 * arguments with read_request, requires a follow of the forum, checks a post or comment against
 * the store, works out the share, and then looks for the author's earlier statement with the same
 * key. With none it creates a document; otherwise edit changes, withdraws or revives the one
 * found, so repeating a request toggles it. The steps before the write return on the first error,
 * so a refused request stores nothing.
 */
#include "forums/statements/react.hpp"

#include "base/hex.hpp"
#include "document-store/doc_cbor.hpp"
#include "document-store/operators.hpp"
#include "document-store/schema_answers.hpp"
#include "forums/arguments.hpp"
#include "forums/values.hpp"
#include "forums/reads.hpp"
#include "forums/statements/contacts.hpp"
#include "forums/statements/fields.hpp"
#include "forums/statements/schema.hpp"
#include "forums/statements/vocabulary.hpp"
#include "forums/types.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace statements {

namespace {

using cbor::CborValue;

using forums::id_value;


// The share a request of `kind` about `subject_type` gets when it names none.
const char* default_share(std::string_view kind, std::string_view subject_type) {
  if (kind == "mark") return "self";
  if (kind == "annotation") return "contacts";
  // Only a decision looks at the subject: one about a person defaults to contacts, one about a
  // post or comment to public.
  if (kind == "decision") return subject_type == "identity" ? "contacts" : "public";
  return "public";
}

// The share value of `choice`.
base::Result<CborValue> share_value(const services::SharedServices& services, const std::string& choice) {
  if (choice == "self") return CborValue::map(forums::map_from_pairs({{"self", CborValue::boolean(true)}}));
  if (choice == "public") return forums::public_share();
  // The contacts are written out one by one as the core lists them at this moment, keyed by hex
  // uid. Having no contacts is no error and gives an empty users map.
  if (choice == "contacts") {
    auto contacts = contact_uids(services);
    if (!contacts.ok()) return rpc::error(rpc::Code::Failed, contacts.error());
    CborValue::Map users;
    users.reserve(contacts->contacts.size());
    for (const base::Bytes& uid : contacts->contacts)
      users.emplace_back(CborValue::text(base::to_hex(uid)), CborValue::map());
    return CborValue::map(forums::map_from_pairs({{"users", CborValue::map(std::move(users))}}));
  }
  return bad_input("share must be \"self\", \"contacts\" or \"public\", got " + choice);
}

// The post or comment the request is about must be stored here, be of the
// type the request says, and belong to the forum under the follow's
// licence.
base::Result<void> check_subject(const store::Store& store, const ReactRequest& r, const base::Id32& license) {
  // Three outcomes are kept apart: the lookup failed, nothing is stored under the hash, or a
  // document was found.
  auto got = store.get(r.subject);
  if (!got.ok()) return rpc::error(rpc::Code::Failed, "subject lookup: " + got.error().text());
  if (!*got) return rpc::error(rpc::Code::NotFound, "subject not found");
  const store::Document& doc = **got;
  const CborValue* type = doc.get("_type");
  if (!type || !type->as_text() || *type->as_text() != r.subject_type)
    return bad_input("subject is not of subjectType");
  // id_of gives none for a missing or malformed field, and none never equals a key, so such a
  // document is refused, as is one of this forum under another licence.
  if (forums::id_of(doc.get("forum")) != r.key || forums::id_of(doc.get("license")) != license)
    return bad_input("subject is not a contribution of this forum");
  return {};
}

// An earlier statement of the author: its fields and its stored share
// (null when it has none).
struct Picked {
  StatementFields fields;
  CborValue share;
};

// The author's statement with the request's key, if there is one.
base::Result<std::optional<Picked>> find_statement(const store::Store& store, const ReactRequest& r) {
  // A mark with only a note has no slot, so it never matches an earlier one and each such request
  // creates a new statement.
  const std::optional<std::string> slot = slot_of(r.kind, r.label, r.fallacy);
  if (!slot) return std::optional<Picked>();
  store::Filter filter = store::Filter::eq({}, "_type", CborValue::text("forumStatement"));
  filter = store::Filter::eq(std::move(filter), "uid", CborValue::bytes(r.uid));
  filter = store::Filter::eq(std::move(filter), "forum", id_value(r.key));
  filter = store::Filter::eq(std::move(filter), "subject", id_value(r.subject));
  filter = store::Filter::eq(std::move(filter), "kind", CborValue::text(r.kind));
  auto rows = store.query(filter);
  if (!rows.ok()) return rpc::error(rpc::Code::Failed, "statement lookup: " + rows.error().text());
  for (const auto& [hash, stored] : *rows) {
    StatementFields f = statement_fields(hash, stored.doc.value());
    // The query does not filter by slot, so this author's marks with other labels come back too
    // and are passed over here. Withdrawn statements are not passed over: edit revives them, where
    // a miss would create a second document.
    if (r.kind != "score" && slot_of(f) != slot) continue;
    const CborValue* share = stored.doc.get("share");
    return std::optional<Picked>(Picked{std::move(f), share ? *share : CborValue::null()});
  }
  return std::optional<Picked>();
}

base::Result<ReactOutcome> create(store::Store& store, const ReactRequest& r, CborValue share) {
  std::vector<std::pair<std::string, CborValue>> fields{
      {"uid", CborValue::bytes(r.uid)},          {"forum", id_value(r.key)},
      {"kind", CborValue::text(r.kind)},         {"subjectType", CborValue::text(r.subject_type)},
      {"subject", id_value(r.subject)},
  };
  // Optional fields are left out rather than stored as null, and withdrawn is not written at all;
  // statement_fields reads its absence as false.
  if (r.score) fields.emplace_back("score", CborValue::integer(*r.score));
  if (r.label) fields.emplace_back("label", CborValue::text(*r.label));
  // The effect is derived from the label, not taken from the request, and a label without one adds
  // no field.
  if (r.kind == "decision" && r.label)
    if (auto effect = decision_effect(*r.label)) fields.emplace_back("effect", CborValue::text(*effect));
  if (r.fallacy) fields.emplace_back("fallacy", CborValue::text(*r.fallacy));
  if (r.note) fields.emplace_back("note", CborValue::text(*r.note));
  fields.emplace_back("share", std::move(share));
  fields.emplace_back("write", store::write_rules_to_value(forum_statement_schema()));
  auto created = store.create("forumStatement", store::Document(forums::map_from_pairs(std::move(fields))), r.uid);
  if (!created.ok()) return rpc::error(rpc::Code::Failed, "forum.react: " + created.error().text());
  return ReactOutcome{*created, false};
}

base::Result<ReactOutcome> edit(store::Store& store, const ReactRequest& r, const Picked& picked,
                                const CborValue& share) {
  const StatementFields& old = picked.fields;
  CborValue::Map set;
  bool withdrawn = false;
  // The stored state picks the case. From a standing +1, a request for -1 only rewrites the score;
  // -1 again withdraws it, leaving the score in place; +1 then revives it with score 1. The other
  // kinds have just the toggle, so repeating one withdraws it.
  if (old.withdrawn) {
    set.emplace_back(CborValue::text("withdrawn"), CborValue::boolean(false));
    if (r.score) set.emplace_back(CborValue::text("score"), CborValue::integer(*r.score));
    // A revival without a note keeps the old note, and the share is rewritten only if it differs,
    // for instance because the contacts have changed since.
    if (r.note) set.emplace_back(CborValue::text("note"), CborValue::text(*r.note));
    if (picked.share != share) set.emplace_back(CborValue::text("share"), share);
  } else if (r.kind == "score" && old.score != r.score) {
    set.emplace_back(CborValue::text("score"), CborValue::integer(*r.score));
  } else {
    set.emplace_back(CborValue::text("withdrawn"), CborValue::boolean(true));
    withdrawn = true;
  }
  auto update = operators::parse_update(CborValue::map(forums::map_from_pairs({{"$set", CborValue::map(std::move(set))}})));
  if (!update.ok()) return rpc::error(rpc::Code::Failed, "forum.react update: " + update.error().text());
  // Filtering on the hash limits the edit to the statement found, and the same hash is answered,
  // so callers can follow it through changes.
  auto edited = store.apply_local_edit(r.uid, store::Filter::hash_eq({}, old.hash), *update, std::nullopt);
  if (!edited.ok()) return rpc::error(rpc::Code::Failed, "forum.react: " + edited.error().text());
  return ReactOutcome{old.hash, withdrawn};
}

}  // namespace

base::Result<ReactRequest> read_request(const forums::Arguments& args) {
  ReactRequest r;
  // These are copies, so the moves below leave args untouched.
  auto uid = args.uid;
  auto key = args.key;
  auto kind = args.kind;
  auto subject_type = args.subject_type;
  auto subject = args.subject;
  if (!uid || !key || !kind || !subject_type || !subject) return bad_input(kExpectReact);
  if (!is_kind(*kind)) return bad_input("unknown kind");
  if (!is_subject_type(*subject_type)) return bad_input("unknown subjectType");
  r.uid = std::move(*uid);
  r.key = *key;
  r.kind = std::move(*kind);
  r.subject_type = std::move(*subject_type);
  r.subject = *subject;
  r.score = args.score;
  r.label = args.label;
  r.fallacy = args.fallacy;
  // Normalized before the checks, so they judge the note as it will be stored: one that ends up
  // empty counts as absent.
  r.note = none_if_empty(trim_optional_text(args.note));
  // Not checked here: share_value refuses an unknown choice later.
  r.share = args.share;

  const std::string& k = r.kind;
  if (k == "mark" && !r.label && !r.note) return bad_input("a mark needs a label or a note");
  if (k == "decision" && !r.label) return bad_input("a decision needs a label");
  // A score of 0 or 2 is refused as well as a missing one. edit relies on this when it
  // dereferences the score of a score request.
  if (k == "score" && (!r.score || (*r.score != 1 && *r.score != -1))) return bad_input("score must be +1 or -1");
  if (k == "annotation" && !r.fallacy) return bad_input("an annotation needs a fallacy");
  if (k != "score" && r.score) return bad_input("score is only for kind score");
  if (r.label && k != "decision" && k != "mark") return bad_input("label is only for kinds decision and mark");
  if (r.fallacy && k != "annotation") return bad_input("fallacy is only for kind annotation");
  if (is_unknown_label(r.label)) return bad_input("unknown label");
  if (is_unknown_fallacy(r.fallacy)) return bad_input("unknown fallacy");
  if (r.label == "misleading" && !r.note) return bad_input("misleading needs a note saying why");
  if (note_too_long(r.note)) return bad_input("note is longer than 1000 characters");
  // Scores and annotations need a post or comment as subject, so with identity they are refused
  // here.
  if (r.subject_type == "identity" && k != "mark" && k != "decision")
    return bad_input("a person can only be the subject of a mark or a decision");
  return r;
}

base::Result<ReactOutcome> react(const services::SharedServices& services, const forums::Arguments& args) {
  QTRY(ReactRequest r, read_request(args));
  store::Store& store = *services->store;
  auto follow = forums::find_follow(store, r.uid, r.key);
  if (!follow) return bad_input("not following this forum");
  // For a person no document is looked up; only posts and comments must be stored here and belong
  // to the forum.
  if (r.subject_type != "identity") QTRY_VOID(check_subject(store, r, follow->license));
  // An explicit share wins over the default. It is worked out before the lookup because both
  // create and edit take it.
  QTRY(CborValue share, share_value(services, r.share.value_or(default_share(r.kind, r.subject_type))));
  QTRY(std::optional<Picked> picked, find_statement(store, r));
  if (!picked) return create(store, r, std::move(share));
  return edit(store, r, *picked, share);
}

}  // namespace statements
