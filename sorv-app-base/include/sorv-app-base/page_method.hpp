// The frame every page method runs in: a method is declared once with its
// name, the shape of its arguments and its body, and the frame does the rest.
//
// A call's `args` must be an array of positional arguments, the last of
// which may be a map of options. The frame reads each declared argument in
// order and stops at the first that does not fit; the refusal's text and
// code come from the method's Wording, so each family keeps the texts its
// page already knows. Only when every argument was read does the body run,
// with the typed values (fixed-length bytes, text, integers, an options
// record, a raw value only where the method wants one). A body answers
// base::Result<CborValue>: the value to acknowledge, or an error whose code
// is an rpc::Code and whose text is what the page sees (500 when it has no
// code).
//
// Where it runs: by default each call becomes one task on
// base::Runtime::global() that nobody awaits and that alone answers; the
// registered closure only copies its handles into the task and returns, so
// the thread delivering requests is never held and any number of calls run
// at once. A body that throws answers 500 "<method>: <what>". Methods that
// answer from memory may run inline on the delivering thread instead.
//
// Reading `rendered.db`: a body takes the connection's lock through
// read_rendered for its statement alone and converts rows after letting go.
//
// Thread safety: registration may happen from any thread; bodies run on the
// runtime's workers, many at once, and share only thread-safe handles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/cbor_reader.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "sorv-app-base/rpc_codes.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace page {

using cbor::CborValue;
using rpc::Code;

// What a body answers.
using Answer = base::Result<CborValue>;

// What a body answers when work of its own must follow the answer (a phase
// whose report the page can read only once it has the answer): `then` runs
// on the same thread right after the answer was handed to the page's
// connection, whatever the answer, unless the body threw.
struct Followed {
  Answer answer;
  std::function<void()> then;
};

// ---- Wording of argument errors -------------------------------------------------

// How one method words the refusals the frame makes; every function gets the
// argument's index. A null `not_array` reads a call whose args are no array
// as one without arguments (the method's optional arguments take their
// defaults, required ones are missing).
struct Wording {
  std::function<base::Error(size_t index)> not_array;
  std::function<base::Error(size_t index)> missing;
  // `expected` is the argument's kind in the family's words ("bytes", "text").
  std::function<base::Error(size_t index, const CborValue& found, std::string_view expected)> wrong_kind;
  // `what` names the value ("hash").
  std::function<base::Error(size_t index, std::string_view what, size_t want, size_t got)> wrong_length;
  // An options map the reader refused (unknown key, wrong kind of a field).
  std::function<base::Error(size_t index, const cbor::ReadError& error)> bad_options;

  // The document family's: "args must be an array (arg N)", "missing
  // argument at index N", "arg N: expected K, got F", "arg N: hash must be 32
  // bytes, got M", "arg N: <reader's text>".
  static Wording indexed();
  // One text for a missing argument and one of the wrong kind (the call's
  // expected shape, "expected [uid: bytes]"); "args must be array";
  // "<what> must be N bytes, got M".
  static Wording shaped(std::string shape);
  // shaped, with its own text for a missing argument.
  static Wording shaped(std::string shape, std::string missing);
  // One text for every refusal of an argument; args that are no array read
  // as none.
  static Wording only(std::string text);
  // only, with its own text for args that are no array.
  static Wording only(std::string text, std::string not_array);
  // indexed, reading args that are no array as none: for a method without
  // arguments, or one whose arguments are never refused.
  static Wording none();
};

// "args must be array", the text most families answer a non-array with.
inline constexpr const char* kArgsMustBeArray = "args must be array";

// The kind of `v` in the document family's words: "integer", "bytes",
// "float", "text", "bool", "null", "other" (a tag), "array", "map".
std::string_view kind_word(const CborValue& v);

// ---- Argument kinds -----------------------------------------------------------
//
// Each kind reads the argument at its index (`v` is null when the call has
// no argument there) into its Value.

// A byte string of any length.
struct Bytes {
  using Value = base::Bytes;
  base::Result<Value> read(const CborValue* v, size_t index, const Wording& w) const;
};

// A byte string of exactly N bytes; `what` names it in the wrong length's
// text.
template <size_t N>
struct FixedBytes {
  using Value = std::array<uint8_t, N>;
  std::string_view what = "hash";
  base::Result<Value> read(const CborValue* v, size_t index, const Wording& w) const {
    if (!v) return w.missing(index);
    const base::Bytes* b = v->as_bytes();
    if (!b) return w.wrong_kind(index, *v, "bytes");
    if (b->size() != N) return w.wrong_length(index, what, N, b->size());
    Value out;
    std::memcpy(out.data(), b->data(), N);
    return out;
  }
};
using Hash = FixedBytes<32>;

// Text.
struct Text {
  using Value = std::string;
  base::Result<Value> read(const CborValue* v, size_t index, const Wording& w) const;
};

// An unsigned integer that may be left out. Strict: another kind is refused
// ("integer"). Lenient: another kind counts as left out.
struct OptionalU64 {
  using Value = uint64_t;
  uint64_t fallback = 0;
  bool lenient = false;
  base::Result<Value> read(const CborValue* v, size_t index, const Wording& w) const;
};

// The argument as it came, for a body that reads it itself; a missing one is
// refused unless `optional`, which gives null.
struct Raw {
  using Value = CborValue;
  bool optional = false;
  base::Result<Value> read(const CborValue* v, size_t index, const Wording& w) const;
};

// An argument that may be left out: none when the call has no argument
// there, else what `kind` reads.
template <typename Kind>
struct Optional {
  using Value = std::optional<typename Kind::Value>;
  Kind kind{};
  base::Result<Value> read(const CborValue* v, size_t index, const Wording& w) const {
    if (!v) return Value();
    auto r = kind.read(v, index, w);
    if (!r.ok()) return std::move(r).error();
    return Value(std::move(r).value());
  }
};

// An argument whose refusals are worded apart from the method's other
// arguments: every refusal `kind` makes answers 400 `text`.
template <typename Kind>
struct Worded {
  using Value = typename Kind::Value;
  Kind kind;
  Wording wording;
  base::Result<Value> read(const CborValue* v, size_t index, const Wording&) const {
    return kind.read(v, index, wording);
  }
};
template <typename Kind>
Worded<Kind> worded(std::string text, Kind kind = {}) {
  return Worded<Kind>{std::move(kind), Wording::only(std::move(text))};
}

// The call's whole argument array as it came, for a body that passes it on
// untouched (to the core, which reads it itself); it reads nothing and is
// never refused. Declared last, after the arguments the method checks.
struct Whole {
  using Value = CborValue;
};

// A kind of the method's own: `read` gets the argument (null when missing).
template <typename T>
struct Custom {
  using Value = T;
  std::function<base::Result<T>(const CborValue* v, size_t index, const Wording& w)> read_fn;
  base::Result<Value> read(const CborValue* v, size_t index, const Wording& w) const { return read_fn(v, index, w); }
};

// The integer of a lenient option entry as an unsigned 64-bit value: none
// for a value that is no integer (the entry is passed over), `out_of_range`
// for an integer outside 0..2^64-1.
std::optional<uint64_t> option_count(const CborValue& value, uint64_t out_of_range);

// The trailing options map, read into a record T. Strict options are read
// through cbor::Reader: `declare` names the fields, a map is required when
// the argument is there and a key not declared is refused ("unknown field
// `x`"). Lenient options (`entry` set instead) take the map's text keys in
// map order and pass over anything the method does not know; an argument
// that is no map, or none, leaves the record as it was made.
template <typename T>
struct Options {
  using Value = T;
  std::function<void(cbor::Reader& reader, T& record)> declare;
  std::function<void(std::string_view key, const CborValue& value, T& record)> entry;
  T defaults{};

  base::Result<Value> read(const CborValue* v, size_t index, const Wording& w) const {
    T record = defaults;
    if (!v || v->is_null()) return record;
    if (entry) {
      if (const auto* m = v->as_map())
        for (const auto& [key, value] : *m)
          if (const std::string* k = key.as_text()) entry(*k, value, record);
      return record;
    }
    cbor::Reader::Options o;
    o.unknown = cbor::Reader::UnknownKeys::Refuse;
    cbor::Reader reader(std::move(o));
    declare(reader, record);
    auto read = reader.read(*v, "map");
    if (!read.ok()) {
      if (read.error().kind == cbor::ReadError::Kind::InvalidType && read.error().path.empty())
        return w.wrong_kind(index, *v, "map");
      return w.bad_options(index, read.error());
    }
    return record;
  }
};

// An argument map of named fields, read into a record T. Each field takes
// the first entry of its name; a value of another kind leaves the field
// unset, as if the entry were not there. Other entries are passed over, and
// an argument that is no map, or none, leaves the record as it was made:
// never refused, the body words what it misses.
template <typename T>
struct Fields {
  using Value = T;
  struct Field {
    std::string name;
    // Sets the record's field from the value when it is of the field's kind.
    std::function<void(const CborValue& value, T& record)> take;
  };
  std::vector<Field> fields;

  // A field read by `convert`, none when the value is not of its kind.
  template <typename M, typename Convert>
  Fields& field(std::string name, std::optional<M> T::*member, Convert convert) {
    fields.push_back(Field{std::move(name), [member, convert](const CborValue& v, T& record) {
                             record.*member = convert(v);
                           }});
    return *this;
  }
  // Bytes of any length, 32 bytes, a text, or an array.
  Fields& field(std::string name, std::optional<base::Bytes> T::*member) {
    return field(std::move(name), member, [](const CborValue& v) -> std::optional<base::Bytes> {
      if (const base::Bytes* b = v.as_bytes()) return *b;
      return std::nullopt;
    });
  }
  Fields& field(std::string name, std::optional<std::array<uint8_t, 32>> T::*member) {
    return field(std::move(name), member, [](const CborValue& v) -> std::optional<std::array<uint8_t, 32>> {
      const base::Bytes* b = v.as_bytes();
      if (!b || b->size() != 32) return std::nullopt;
      std::array<uint8_t, 32> out;
      std::memcpy(out.data(), b->data(), out.size());
      return out;
    });
  }
  Fields& field(std::string name, std::optional<std::string> T::*member) {
    return field(std::move(name), member, [](const CborValue& v) -> std::optional<std::string> {
      if (const std::string* t = v.as_text()) return *t;
      return std::nullopt;
    });
  }
  Fields& field(std::string name, std::optional<CborValue::Array> T::*member) {
    return field(std::move(name), member, [](const CborValue& v) -> std::optional<CborValue::Array> {
      if (const CborValue::Array* a = v.as_array()) return *a;
      return std::nullopt;
    });
  }

  base::Result<Value> read(const CborValue* v, size_t, const Wording&) const {
    T record{};
    const CborValue::Map* m = v ? v->as_map() : nullptr;
    if (!m) return record;
    std::vector<bool> taken(fields.size(), false);
    for (const auto& [key, value] : *m) {
      const std::string* k = key.as_text();
      if (!k) continue;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (taken[i] || fields[i].name != *k) continue;
        taken[i] = true;
        fields[i].take(value, record);
      }
    }
    return record;
  }
};

// ---- Shapes ---------------------------------------------------------------------

// The positional arguments of a method and how it words their refusals.
template <typename... Params>
struct Shape {
  Wording wording;
  std::tuple<Params...> params;

  using Values = std::tuple<typename Params::Value...>;

  // Every argument in order, or the first refusal.
  base::Result<Values> read(const CborValue& args) const {
    const CborValue::Array* a = args.as_array();
    if constexpr (sizeof...(Params) > 0) {
      if (!a && wording.not_array) return wording.not_array(0);
    }
    std::optional<base::Error> refused;
    Values values = read_each(a, refused, std::index_sequence_for<Params...>{});
    if (refused) return std::move(*refused);
    return values;
  }

 private:
  template <size_t... I>
  Values read_each([[maybe_unused]] const CborValue::Array* a, [[maybe_unused]] std::optional<base::Error>& refused,
                   std::index_sequence<I...>) const {
    // Braced initialisation reads the arguments left to right; after the
    // first refusal the rest are not looked at.
    return Values{read_one<I>(a, refused)...};
  }
  template <size_t I>
  typename std::tuple_element_t<I, std::tuple<Params...>>::Value read_one(const CborValue::Array* a,
                                                                         std::optional<base::Error>& refused) const {
    using Param = std::tuple_element_t<I, std::tuple<Params...>>;
    using Value = typename Param::Value;
    if (refused) return Value{};
    if constexpr (std::is_same_v<Param, Whole>) {
      return a ? CborValue::array(*a) : CborValue::null();
    } else {
      const CborValue* v = a && I < a->size() ? &(*a)[I] : nullptr;
      auto r = std::get<I>(params).read(v, I, wording);
      if (!r.ok()) {
        refused = std::move(r).error();
        return Value{};
      }
      return std::move(r).value();
    }
  }
};

template <typename... Params>
Shape<Params...> shape(Wording wording, Params... params) {
  return Shape<Params...>{std::move(wording), std::tuple<Params...>(std::move(params)...)};
}

// ---- Registration ---------------------------------------------------------------

enum class Run {
  Task,    // one task on the shared runtime per call
  Inline,  // on the thread delivering the call; for answers from memory
};

struct How {
  Run run = Run::Task;
  // Checked before the arguments are read; an error answers the call.
  std::function<std::optional<base::Error>()> ready;
};

// Acknowledges the value or answers the error (500 when it has no code).
void answer(sdk::Reply reply, Answer answer);

// Runs `work` and answers with what it returns: on the shared runtime for
// Run::Task, a throw answering 500 "<method>: <what>".
void dispatch(Run run, std::string method, std::function<Answer()> work, sdk::Reply reply);
// The same for a body whose answer is followed by work of its own.
void dispatch(Run run, std::string method, std::function<Followed()> work, sdk::Reply reply);

// Reads `args` through `shape` and calls `body` with the values, as a call
// of a registered method does (without its readiness check and where it
// runs); tests call a method's body the way the page does through it.
template <typename... Params, typename Body>
Answer call(const Shape<Params...>& shape, const Body& body, const CborValue& args) {
  auto values = shape.read(args);
  if (!values.ok()) return std::move(values).error();
  return std::apply(body, std::move(values).value());
}

// Registers `name`: each call is checked for readiness, its arguments read
// through `shape`, and `body` called with their values.
template <typename... Params, typename Body>
void add(sdk::RpcServer& server, std::string name, Shape<Params...> shape, Body body, How how = {}) {
  using Result = std::invoke_result_t<const Body&, typename Params::Value...>;
  constexpr bool followed = std::is_same_v<Result, Followed>;
  static_assert(followed || std::is_invocable_r_v<Answer, const Body&, typename Params::Value...>,
                "a body takes the shape's values and answers page::Answer or page::Followed");
  using Outcome = std::conditional_t<followed, Followed, Answer>;
  // One declaration shared by every call, so a call copies a handle only.
  struct Method {
    Shape<Params...> shape;
    Body body;
    std::function<std::optional<base::Error>()> ready;
  };
  auto method = std::make_shared<const Method>(Method{std::move(shape), std::move(body), std::move(how.ready)});
  const Run run = how.run;
  server.register_method(name, [name, method, run](sdk::MethodCall call, sdk::Reply reply) {
    std::function<Outcome()> work = [method, args = std::move(call.args)]() -> Outcome {
      // A refusal is the answer, and nothing follows it.
      auto refusal = [](base::Error e) -> Outcome {
        if constexpr (followed) return Followed{std::move(e), {}};
        else return e;
      };
      if (method->ready)
        if (auto refused = method->ready()) return refusal(std::move(*refused));
      auto values = method->shape.read(args);
      if (!values.ok()) return refusal(std::move(values).error());
      return std::apply(method->body, std::move(values).value());
    };
    dispatch(run, name, std::move(work), std::move(reply));
  });
}

// A method without arguments: whatever the call carries is dropped.
template <typename Body>
void add(sdk::RpcServer& server, std::string name, Body body, How how = {}) {
  add(server, std::move(name), shape(Wording::none()), std::move(body), std::move(how));
}

// A method that answers over time (signals, streams) and so keeps its
// Reply: registered as it is, still through the frame so the page's whole
// inventory is added in one place.
void add_streaming(sdk::RpcServer& server, std::string name, sdk::MethodHandlerFn handler);

}  // namespace page
