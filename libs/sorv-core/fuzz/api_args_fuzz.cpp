// Every method of the app API with arguments of the input's making. The
// first byte picks the method; the second whether the caller is an admin
// app and whether an identity exists before the call; the rest is the
// request's "args" value as sent. A fresh core per input. A well-formed
// request must end with exactly one final answer carrying its id, or stay
// open (a subscription, a question put to an admin app).
#include <cbor.h>

#include "cbor_helpers.h"
#include "fuzz_core.h"
#include "peer/rpc.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  sorvfuzz::FuzzCore f;
  if (!f.open_app_slot()) __builtin_trap();
  f.log_in(data[1] & 1);
  int count = 0;
  for (sorv_rpc_method_entry* m = f.core->app->api_server->methods; m; m = m->next) count++;
  sorv_rpc_method_entry* method = f.core->app->api_server->methods;
  for (int i = data[0] % count; i > 0; i--) method = method->next;
  if (data[1] & 2) {
    static const uint8_t name[] = {0x81, 0x64, 'f', 'u', 'z', 'z'};
    sorvfuzz::Bytes create = sorvfuzz::request("identity.create", name, sizeof name, 0x17);
    sorv_api_receive(f.core, sorvfuzz::FuzzCore::kAppId, create.data(), create.size());
    f.written.clear();
  }
  const int open_before = sorv_rpc_server_open_count(f.core->app->api_server);
  sorvfuzz::Bytes req = sorvfuzz::request(method->name, data + 2, size - 2, 0x15);
  sorv_api_receive(f.core, sorvfuzz::FuzzCore::kAppId, req.data(), req.size());
  int answers = sorvfuzz::final_answers(sorvfuzz::split_frames(f.written), 0x15);
  if (answers > 1) __builtin_trap();
  // Args that are not one whole item break the request's map, and its id
  // may then be unreadable: such a request may go unanswered.
  const bool well_formed = size > 2 && sorv_cbor_encoded_length(data + 2, size - 2) == size - 2;
  if (well_formed && answers == 0 && sorv_rpc_server_open_count(f.core->app->api_server) <= open_before) __builtin_trap();
  return 0;
}
