/*
 * Builds the declaration of the `forumStatement` document type afresh at each call. The field
 * table is filled in first, then every field gets a rule that names the author, immutable or not.
 */
#include "forums/statements/schema.hpp"

namespace statements {

namespace {

schema::FieldDecl field(schema::FieldKind kind, bool required = false) {
  schema::FieldDecl f;
  f.kind = kind;
  f.required = required;
  return f;
}

// Sets the flag afterwards, for declarations that `enum_field` makes from the words alone.
schema::FieldDecl required(schema::FieldDecl f) {
  f.required = true;
  return f;
}

schema::FieldRuleDecl by_author(bool immutable) {
  schema::FieldRuleDecl r;
  r.allow = permission::Permission::field("uid");
  r.immutable = immutable;
  return r;
}

}  // namespace

schema::SchemaDecl forum_statement_schema() {
  using schema::FieldKind;
  schema::SchemaDecl d;
  d.type = "forumStatement";
  d.label = schema::localized({{"en", "Forum statement"}, {"fi", "Foorumikannanotto"}});
  d.description =
      schema::localized({{"en", "A reader's score, label, note or fallacy tag on a forum post, comment or person"}});
  schema::FieldDecl score = field(FieldKind::Number);
  // The bounds let 0 through, which the summaries count neither as up nor as down.
  score.minimum = -1;
  score.maximum = 1;
  schema::FieldDecl note = field(FieldKind::String);
  // The same number as `kMaxNoteChars`, written out again here, so the two must change together.
  note.max_length = 1000;
  // The words of kind, subject type, label and fallacy stand in vocabulary.cpp too, and a new one
  // belongs in both places.
  d.fields = {
      {"forum", field(FieldKind::Hash, true)},
      {"kind", required(schema::enum_field({"score", "mark", "decision", "annotation"}))},
      {"subjectType", required(schema::enum_field({"forumPost", "forumComment", "identity"}))},
      {"subject", field(FieldKind::Hash, true)},
      {"score", std::move(score)},
      {"label", schema::enum_field({"worth_reading", "off_topic", "spam", "abusive", "sensitive", "misleading"})},
      {"fallacy", schema::enum_field({"red_herring", "straw_man", "ad_hominem", "whataboutism", "false_dilemma",
                                      "slippery_slope", "appeal_to_authority", "circular_reasoning",
                                      "moving_goalposts", "cherry_picking"})},
      {"effect", schema::enum_field({"rank_up", "collapse", "warn", "hide", "stop_carrying"})},
      {"note", std::move(note)},
      {"withdrawn", field(FieldKind::Boolean)},
  };
  // A field added above needs its path in one of these two lists, or it gets no rule.
  for (const char* path : {"score", "note", "withdrawn", "label", "fallacy", "effect"})
    d.rules.emplace(path, by_author(false));
  for (const char* path : {"forum", "kind", "subjectType", "subject"}) d.rules.emplace(path, by_author(true));
  return d;
}

}  // namespace statements
