#include "frame/method_frame.hpp"


namespace frame {

base::Result<const CborValue::Array*> args_array(const CborValue& args) {
  const auto* a = args.as_array();
  if (!a) return failure(kMalformed, kArgsMustBeArray);
  return a;
}

const base::Bytes* bytes_at(const CborValue::Array& args, size_t i) {
  return i < args.size() ? args[i].as_bytes() : nullptr;
}

base::Error db_failure(std::string_view method, const sqlite::EngineError& error) {
  std::string text(method);
  text += ": ";
  text += error.message;
  return failure(kFailed, std::move(text));
}

}  // namespace frame
