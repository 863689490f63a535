#include "frame/method_frame.hpp"


namespace frame {

base::Error db_failure(std::string_view method, const sqlite::EngineError& error) {
  std::string text(method);
  text += ": ";
  text += error.message;
  return failure(kFailed, std::move(text));
}

}  // namespace frame
