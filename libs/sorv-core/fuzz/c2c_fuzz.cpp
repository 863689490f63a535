// The core-to-core RPC on a running peer link, with what the peer sends
// made by the input: the arguments of `send`, the notices answering this
// core's `peers` request, and whole request and answer frames. An admin app
// of protocol "chat" is logged in, so `send` and the notices reach it. A
// fresh core per input, files in memory.
//
// Byte 0 picks the scene; the rest is
//   0  the args of a `send` request (id 0x15)
//   1  the `data` of a signal answering the core's `peers` request
//   2  one whole request frame for the core-to-core server
//   3  one whole answer frame after the core's `peers` request
// A `send` whose args are one whole item gets exactly one final answer with
// its id; everything the app is sent is whole frames; every remote service
// the notices leave has terminated names.
#include <cbor.h>

#include "fuzz_peer.h"
#include "peer/rpc.h"
#include "peer/peer.h"

namespace {

using sorvfuzz::Bytes;

std::vector<Bytes>* g_answers = nullptr;

void keep_answer(sorv_rpc_server_request*, const uint8_t* bytes, size_t len, sorv_rpc_server*) {
  if (g_answers) g_answers->emplace_back(bytes, bytes + len);
}

// {data: <raw>, sig: <id>}
Bytes signal_answer(const uint8_t* data, size_t len, int32_t id) {
  Bytes b = {0xBF, 0x64, 'd', 'a', 't', 'a'};
  b.insert(b.end(), data, data + len);
  b.insert(b.end(), {0x63, 's', 'i', 'g', 0x1A, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                     static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0xFF});
  return b;
}

void require_terminated_services(const sorv_connection* c) {
  for (const auto& s : c->remote_services) {
    if (!s.in_use) continue;
    if (strnlen(s.name, sizeof s.name) == sizeof s.name || strnlen(s.protocol, sizeof s.protocol) == sizeof s.protocol)
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  sorvfuzz::PeerCore f(true);

  std::vector<Bytes> answers;
  g_answers = &answers;
  f.core->peer->c2c_server->send = keep_answer;
  f.core->peer->c2c_insecure_server->send = keep_answer;

  sorv_connection* tx;
  sorv_connection* c;
  f.keyed_pair(SORV_PSTATE_RUNNING, true, false, &tx, &c);
  memcpy(c->rhid, sorvfuzz::remote_id().uid, 32);

  const uint8_t* rest = data + 1;
  const size_t rest_len = size - 1;
  switch (data[0] % 4) {
    case 0: {
      Bytes req = sorvfuzz::request("send", rest, rest_len, 0x15);
      sorv_core_c2c_receive(f.core, c, req.data(), req.size());
      const bool well_formed = rest_len > 0 && sorv_cbor_encoded_length(rest, rest_len) == rest_len;
      const int finals = sorvfuzz::final_answers(answers, 0x15);
      if (finals > 1 || (well_formed && finals != 1)) __builtin_trap();
      break;
    }
    case 1:
    case 3: {
      sorv_core_send_peers_rpc_req_impl(f.core, c);
      if (!c->client.open) __builtin_trap();
      Bytes answer = data[0] % 4 == 1 ? signal_answer(rest, rest_len, c->client.open->id) : Bytes(rest, rest + rest_len);
      sorv_core_c2c_response(f.core, c, answer.data(), answer.size());
      require_terminated_services(c);
      break;
    }
    default: sorv_core_c2c_receive(f.core, c, rest, rest_len); break;
  }
  sorvfuzz::require_whole_frames(f.written);
  g_answers = nullptr;
  return 0;
}
