/*
 * Turns an engine failure into the Failed error a page method answers, the engine's message
 * following the method's name.
 */
#include "frame/method_frame.hpp"

#include "sorv-app-base/rpc_codes.hpp"


namespace frame {

base::Error db_failure(std::string_view method, const sqlite::EngineError& error) {
  std::string text(method);
  text += ": ";
  text += error.message;
  return rpc::error(rpc::Code::Failed, std::move(text));
}

}  // namespace frame
