// The statement methods of the page's server:
// - `forum.react` [{uid, key, kind, subjectType, subject, score?, label?,
//   fallacy?, note?, share?}] -> {hash, withdrawn}: writes, changes or
//   withdraws the caller's statement (react.hpp); every success, a
//   withdrawal too, emits "peer.notify" (no arguments) before the answer.
// - `forum.statements` [{uid, key, subjects: [hash]}] -> one summary per
//   subject, in order (summaries.hpp).
// - `forum.notes` [{uid, key, subject}] -> the caller's standing marks
//   about the person `subject`, newest first (equal times by hash); [] for
//   a forum the caller does not follow.
//
// forums::register_methods runs each call as one task of the method frame
// (sorv-app-base/page_method.hpp), which answers once; the methods act for whatever `uid` the page names, as
// the other forum methods do.
#pragma once

#include <string_view>

#include "forums/arguments.hpp"
#include "base/cbor.hpp"
#include "forums/methods.hpp"
#include "frame/method_frame.hpp"

namespace statements {

inline constexpr const char* kExpectStatements = "expected {uid, key: 32 bytes, subjects: [hash]}";
inline constexpr const char* kSubjectsAreHashes = "subjects: 32-byte hashes";
inline constexpr const char* kExpectNotes = "expected {uid, key: 32 bytes, subject: 32 bytes}";

frame::Answer forum_react(const forums::MethodDeps& deps, const forums::Arguments& args);
frame::Answer forum_statements(const forums::MethodDeps& deps, const forums::Arguments& args);
frame::Answer forum_notes(const forums::MethodDeps& deps, const forums::Arguments& args);

}  // namespace statements
