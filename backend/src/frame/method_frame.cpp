#include "frame/method_frame.hpp"

#include <exception>
#include <memory>

#include "base/runtime.hpp"

namespace frame {

void answer(sdk::Reply reply, Answer answer) {
  if (answer.ok()) return std::move(reply).ack(std::move(answer).value());
  const base::Error& e = answer.error();
  std::move(reply).error(e.code != 0 ? e.code : kFailed, e.text);
}

void spawn_handler(std::string method, TaskBody body, CborValue args, sdk::Reply reply) {
  // The task owns everything it uses; nothing waits for it or reads its
  // result, so its future is dropped at once.
  (void)base::Runtime::global().spawn(
      [method = std::move(method), body = std::move(body), args = std::move(args), reply = std::move(reply)]() mutable {
        Answer a = failure(kFailed, method + ": no answer");
        try {
          a = body(std::move(args));
        } catch (const std::exception& e) {
          a = failure(kFailed, method + ": " + e.what());
        } catch (...) {
          a = failure(kFailed, method + ": unknown exception");
        }
        answer(std::move(reply), std::move(a));
      });
}

void register_task(sdk::RpcServer& server, std::string name, TaskBody body) {
  server.register_method(name, [name, body = std::move(body)](sdk::MethodCall call, sdk::Reply reply) {
    spawn_handler(name, body, std::move(call.args), std::move(reply));
  });
}

void register_task_ignoring_args(sdk::RpcServer& server, std::string name, NoArgsTaskBody body) {
  TaskBody ignoring = [body = std::move(body)](CborValue) { return body(); };
  server.register_method(name, [name, body = std::move(ignoring)](sdk::MethodCall, sdk::Reply reply) {
    spawn_handler(name, body, CborValue::null(), std::move(reply));
  });
}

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
