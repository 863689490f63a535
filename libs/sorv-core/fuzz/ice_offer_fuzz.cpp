// The `iceOffer` exchange on a relayed link, as the contact at the other end
// drives it: offers it sends (fuzzed arguments, fuzzed descriptions, or the
// description of an agent of its own that then connects to the core's), the
// agents' gathering, connectivity and datagrams, the slots' housekeeping over
// a moving clock, and the core's own offers. The ICE library is the tests'
// stand-in (every agent in one world, a description names its agent), so
// nothing leaves the process.
//
// The input is a list of records, each a kind byte, a 2-byte big-endian
// length and that many bytes:
//   kind 0  an iceOffer request whose arguments are the bytes
//   kind 1  an iceOffer request whose offer text is the bytes
//   kind 2  an iceOffer request with the far agent's description; the far
//           agent takes the newest agent of the core as its remote
//   kind 3  a pass: the clock moves on by the first byte's value in seconds,
//           then the ICE library, the slots' housekeeping and the far agent run
//   kind 4  the bytes, sealed, as a frame from the contact
//   kind 5  the core begins moving the link off the relay itself
//   kind 6  the far agent sends the bytes as a datagram
// One core serves every input (its pool and ICE context cost far more than
// an input): after each, the link is closed, every slot released and the
// stand-in's agents forgotten, so no input meets another's state. It runs
// at about four hundred inputs a second: most of an input's time goes to
// the link contexts' input rings, whose pages the pool gives back when a
// context closes and which fault in again with the next input's first frame.
#include "../tests/ice_fake.h"
#include "fuzz_peer.h"
#include "peer/peer_ice.h"
#include "peer/utp_transport.h"

namespace {

using sorvfuzz::Bytes;
using sorvtest::FakeIce;

struct Far {
  ice::Context* ctx = nullptr;
  ice::Agent* agent = nullptr;
};

Bytes offer_request(const Bytes& args, uint8_t id) {
  Bytes req = sorvfuzz::request("iceOffer", args.data(), args.size(), id);
  return sorvfuzz::cbor([&](sorv_cbor_writer& w) { sorv_cbor_writer_put_bytes(&w, "req", req.data(), req.size()); });
}

Bytes text_args(const char* text, size_t len) {
  std::string t(text, len);
  return sorvfuzz::cbor([&](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, t.c_str()); }, true, len + 64);
}

// The newest live agent of the core's context, by its place in the world.
int newest_core_agent(ice::Context* far_ctx) {
  const auto& agents = FakeIce::world().agents;
  for (int i = static_cast<int>(agents.size()) - 1; i >= 0; i--)
    if (agents[i].alive && agents[i].ctx != FakeIce::ctx_id(far_ctx)) return i;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  static sorvfuzz::PeerCore f;
  static Far far = [] {
    if (sorv_utp_ctx_init(f.core) != 0) __builtin_trap();
    if (sorv_ice_ctx_init(f.core, "", 0) != 0 || sorv_ice_ctx_conn_table_init(f.core) != 0) __builtin_trap();
    static const char* const addresses[] = {"10.9.0.1"};
    sorv_ice_use_library(f.core, &FakeIce::library(), addresses, 1);
    Far fa;
    fa.ctx = FakeIce::library().context_new();
    return fa;
  }();
  const ice::Library& lib = FakeIce::library();

  sorv_connection *tx, *rx;
  f.keyed_pair(SORV_PSTATE_RUNNING, false, false, &tx, &rx);
  rx->relayed = 1;
  uint8_t next_id = 1;

  auto send = [&](const Bytes& payload) {
    if (rx->state == SORV_CONN_IDLE) return;
    Bytes wire = f.seal(tx, rx, payload.data(), payload.size());
    if (wire.empty()) __builtin_trap();  // the harness's own frame
    f.feed(rx, wire.data(), wire.size(), 0);
  };

  for (size_t i = 0; i + 3 <= size;) {
    const uint8_t kind = data[i] % 7;
    const size_t len = std::min<size_t>((size_t{data[i + 1]} << 8) | data[i + 2], size - i - 3);
    const uint8_t* bytes = data + i + 3;
    i += 3 + len;
    switch (kind) {
      case 0:
        send(offer_request(Bytes(bytes, bytes + len), next_id++));
        break;
      case 1:
        send(offer_request(text_args(reinterpret_cast<const char*>(bytes), len), next_id++));
        break;
      case 2: {
        if (far.agent) lib.agent_free(far.agent);
        ice::AgentConfig cfg;
        cfg.controlling = true;
        far.agent = lib.agent_new(far.ctx, cfg);
        if (!far.agent || lib.gather(far.agent) != 0) __builtin_trap();
        char desc[1024];
        if (lib.get_local_description(far.agent, desc, sizeof desc) != 0) __builtin_trap();
        send(offer_request(text_args(desc, strlen(desc)), next_id++));
        int mine = newest_core_agent(far.ctx);
        if (mine >= 0) {
          std::string remote = "a=ice-ufrag:fake" + std::to_string(mine) + "\r\n";
          lib.set_remote_description(far.agent, remote.c_str());
        }
        break;
      }
      case 3: {
        f.mono_now += int64_t{len ? bytes[0] : 1} * 1'000'000;
        f.wall_now += int64_t{len ? bytes[0] : 1} * 1'000'000;
        int deadline = 0;
        sorv_ice_ctx_process(f.core, &deadline);
        sorv_ice_ctx_periodic(f.core);
        lib.process(far.ctx);
        break;
      }
      case 4:
        send(Bytes(bytes, bytes + len));
        break;
      case 5:
        if (rx->state != SORV_CONN_IDLE) sorv_ice_ctx_begin_upgrade(f.core, rx);
        break;
      case 6:
        if (far.agent) lib.send(far.agent, bytes, len);
        break;
    }
    f.wire(rx).out.clear();
  }

  for (sorv_connection* c : {rx, tx}) {
    if (c->state != SORV_CONN_IDLE) sorv_link_close(f.core, c);
    sorvfuzz::require_vacant_when_idle(c);
  }
  sorv_ice_conn* slots = sorv_ice_conn_table(f.core);
  for (int k = 0; k < SORV_ICE_CONNS; k++)
    if (slots[k].in_use) sorv_ice_release_conn(f.core, &slots[k]);
  for (int k = 0; k < SORV_ICE_CONNS; k++)
    if (slots[k].in_use) __builtin_trap();  // a released slot stays taken
  if (far.agent) lib.agent_free(far.agent);
  far.agent = nullptr;
  // The stand-in's agents are all gone now; a fresh list keeps its walks short.
  for (const auto& a : FakeIce::world().agents)
    if (a.alive) __builtin_trap();
  FakeIce::world().agents.clear();
  return 0;
}
