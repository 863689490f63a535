/*
 * Supplies the pieces of a page method: wordings that turn an argument fault into a Malformed
 * error, readers that turn CBOR values into C++ ones, and dispatch, which runs the work and
 * answers. A reader picks the kind of fault and the Wording picks its text, so the same reader can
 * refuse in different words. dispatch runs the work on the calling thread or as a detached task;
 * in both cases an exception from the work becomes an error reply, and any follow-up runs after
 * the answer.
 */
#include "sorv-app-base/page_method.hpp"

#include <memory>

namespace page {

namespace {

base::Error malformed(std::string text) { return rpc::error(Code::Malformed, std::move(text)); }

std::string arg_prefix(size_t index) { return "arg " + std::to_string(index) + ": "; }

// A refused options map: the field and the reader's text; an unknown field
// is named by the text alone.
std::string options_text(const cbor::ReadError& e) {
  // An unknown field is already named in the reader's text, so display, which adds the field, is
  // kept for the other kinds.
  return e.kind == cbor::ReadError::Kind::UnknownField ? e.text() : e.display();
}

}  // namespace

// The words appear in refusals sent to callers, so changing one changes their error texts. The
// final return serves a kind value outside the enum.
std::string_view kind_word(const CborValue& v) {
  using K = CborValue::Kind;
  switch (v.kind()) {
    case K::Integer: return "integer";
    case K::Bytes: return "bytes";
    case K::Float: return "float";
    case K::Text: return "text";
    case K::Bool: return "bool";
    case K::Null: return "null";
    case K::Tag: return "other";
    case K::Array: return "array";
    case K::Map: return "map";
  }
  return "other";
}

// Names the argument's position and what was found. Text at index 1 where bytes belong gives "arg
// 1: expected bytes, got text".
Wording Wording::indexed() {
  Wording w;
  w.not_array = [](size_t index) { return malformed("args must be an array (arg " + std::to_string(index) + ")"); };
  w.missing = [](size_t index) { return malformed("missing argument at index " + std::to_string(index)); };
  w.wrong_kind = [](size_t index, const CborValue& found, std::string_view expected) {
    return malformed(arg_prefix(index) + "expected " + std::string(expected) + ", got " + std::string(kind_word(found)));
  };
  w.wrong_length = [](size_t index, std::string_view what, size_t want, size_t got) {
    return malformed(arg_prefix(index) + std::string(what) + " must be " + std::to_string(want) + " bytes, got " +
                     std::to_string(got));
  };
  w.bad_options = [](size_t index, const cbor::ReadError& e) { return malformed(arg_prefix(index) + options_text(e)); };
  return w;
}

Wording Wording::shaped(std::string shape) {
  // Copied before shape is moved away, so both texts are whole.
  std::string missing = shape;
  return shaped(std::move(shape), std::move(missing));
}

// Answers with fixed texts and ignores the index. A wrong length is the exception: it still says
// what was measured, the size wanted and the size received.
Wording Wording::shaped(std::string shape, std::string missing) {
  Wording w;
  w.not_array = [](size_t) { return malformed(kArgsMustBeArray); };
  w.missing = [missing = std::move(missing)](size_t) { return malformed(missing); };
  w.wrong_kind = [shape](size_t, const CborValue&, std::string_view) { return malformed(shape); };
  w.wrong_length = [](size_t, std::string_view what, size_t want, size_t got) {
    return malformed(std::string(what) + " must be " + std::to_string(want) + " bytes, got " + std::to_string(got));
  };
  w.bad_options = [shape](size_t, const cbor::ReadError&) { return malformed(shape); };
  return w;
}

// The variadic lambda fits every hook's signature, so one text serves four kinds of fault.
// not_array stays unset here; the two-text form fills it in.
Wording Wording::only(std::string text) {
  Wording w;
  auto refuse = [text = std::move(text)](auto&&...) { return malformed(text); };
  w.missing = refuse;
  w.wrong_kind = refuse;
  w.wrong_length = refuse;
  w.bad_options = refuse;
  return w;
}

Wording Wording::only(std::string text, std::string not_array) {
  Wording w = only(std::move(text));
  w.not_array = [not_array = std::move(not_array)](size_t) { return malformed(not_array); };
  return w;
}

// Clears not_array alone. The readers call the other hooks without checking them, so those keep
// the indexed texts rather than being left empty.
Wording Wording::none() {
  Wording w = indexed();
  w.not_array = nullptr;
  return w;
}

// A null pointer means the argument was left out, while a CBOR null is a value of the wrong kind:
// the first goes to missing, the second to wrong_kind. The bytes are copied into the result.
base::Result<Bytes::Value> Bytes::read(const CborValue* v, size_t index, const Wording& w) const {
  if (!v) return w.missing(index);
  const base::Bytes* b = v->as_bytes();
  if (!b) return w.wrong_kind(index, *v, "bytes");
  return *b;
}

base::Result<Text::Value> Text::read(const CborValue* v, size_t index, const Wording& w) const {
  if (!v) return w.missing(index);
  const std::string* t = v->as_text();
  if (!t) return w.wrong_kind(index, *v, "text");
  return *t;
}

// A missing argument gives the fallback even when not lenient; lenient extends that to values that
// don't read as an unsigned integer.
base::Result<OptionalU64::Value> OptionalU64::read(const CborValue* v, size_t index, const Wording& w) const {
  if (!v) return fallback;
  if (auto n = v->as_u64()) return *n;
  if (lenient) return fallback;
  return w.wrong_kind(index, *v, "integer");
}

// With out_of_range = 100, the integer 5 gives 5, -3 gives 100 and a text gives nothing, so a
// caller can tell a negative count from a value of the wrong kind.
std::optional<uint64_t> option_count(const CborValue& value, uint64_t out_of_range) {
  const auto* i = value.as_integer();
  if (!i) return std::nullopt;
  return i->negative ? out_of_range : i->arg;
}

// When optional, a missing argument becomes CBOR null, so the method can't tell it from a null
// that was passed.
base::Result<Raw::Value> Raw::read(const CborValue* v, size_t index, const Wording& w) const {
  if (v) return *v;
  if (optional) return CborValue::null();
  return w.missing(index);
}

// Uses up the reply, as ack or as error. An error with code 0 carries no code of its own and goes
// out as Failed.
void answer(sdk::Reply reply, Answer answer) {
  if (answer.ok()) return std::move(reply).ack(std::move(answer).value());
  const base::Error& e = answer.error();
  std::move(reply).error(e.code != 0 ? e.code : rpc::wire(Code::Failed), e.text);
}

namespace {

// Without this, an exception in a detached task would end in the dropped future and the caller
// would get no answer. The error text starts with the method's name, and the follow-up is left
// empty, so nothing runs after a failure.
Followed run_guarded(const std::string& method, const std::function<Followed()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return Followed{rpc::error(Code::Failed, method + ": " + e.what()), {}};
  } catch (...) {
    return Followed{rpc::error(Code::Failed, method + ": unknown exception"), {}};
  }
}

// The reply is spent before the follow-up starts, so the caller isn't kept waiting for it and it
// can't change the answer.
void answer_then(sdk::Reply reply, Followed outcome) {
  answer(std::move(reply), std::move(outcome.answer));
  if (outcome.then) outcome.then();
}

}  // namespace

void dispatch(Run run, std::string method, std::function<Answer()> work, sdk::Reply reply) {
  // The explicit std::function<Followed()> selects the other overload, which does the actual work.
  dispatch(run, std::move(method), std::function<Followed()>([work = std::move(work)] { return Followed{work(), {}}; }),
           std::move(reply));
}

void dispatch(Run run, std::string method, std::function<Followed()> work, sdk::Reply reply) {
  // Inline work is finished and answered before dispatch returns, so it holds up the calling
  // thread for that long.
  if (run == Run::Inline) return answer_then(std::move(reply), run_guarded(method, work));
  // The task owns everything it uses; nothing waits for it or reads its
  // result, so its future is dropped at once.
  (void)base::Runtime::global().spawn(
      [method = std::move(method), work = std::move(work), reply = std::move(reply)]() mutable {
        answer_then(std::move(reply), run_guarded(method, work));
      });
}

// Registers the handler as it is: no argument reader, exception guard or answer is put around it,
// so the handler must see to its reply itself.
void add_streaming(sdk::RpcServer& server, std::string name, sdk::MethodHandlerFn handler) {
  server.register_method(std::move(name), std::move(handler));
}

}  // namespace page
