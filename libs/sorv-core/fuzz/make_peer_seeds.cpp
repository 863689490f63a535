// Writes the seed corpora of the peer link, core-to-core and swap targets
// into the folders given on the command line (peer_link, c2c, swap,
// utp_stream): hellos,
// key exchange answers, proofs, handshakes and running messages as the
// core's own writers make them, and swaps onto uTP with the link's own swap
// token. Run by hand when a format changes; the seeds are
// kept with the sources.
#include <cstdio>
#include <string>

#include "fuzz_peer.h"
#include "peer/peer_ice.h"

using sorvfuzz::Bytes;

namespace {

void write(const std::string& dir, const std::string& name, const Bytes& head, const Bytes& body) {
  std::string path = dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    perror(path.c_str());
    exit(1);
  }
  fwrite(head.data(), 1, head.size(), f);
  fwrite(body.data(), 1, body.size(), f);
  fclose(f);
}

// Seeds carry key exchange values and proofs: a larger buffer.
template <typename F>
Bytes cbor(F&& fill, bool array = false) {
  return sorvfuzz::cbor(fill, array, 8192);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A payload of the sealed scenes: 2-byte length, then the bytes.
Bytes item(const Bytes& payload) {
  Bytes b = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A key exchange value: 2, the group's generator, in 384 bytes.
Bytes dh_value() {
  Bytes v(SORV_DH_BYTES, 0);
  v.back() = 2;
  return v;
}

Bytes hello(uint8_t type) {
  Bytes h = {'S', '.', type};
  const auto& l = sorvfuzz::local_id();
  const auto& r = sorvfuzz::remote_id();
  h.insert(h.end(), l.uid, l.uid + 32);
  h.insert(h.end(), 32, 0);  // the host id, which the accepting side ignores
  h.insert(h.end(), r.uid, r.uid + 32);
  h.insert(h.end(), r.signer_id, r.signer_id + 32);
  return h;
}

// The contact's proof over one of the link's hashes, as the keyed pair of the
// fuzz target derives them.
Bytes proof(bool server_hash) {
  sorvfuzz::PeerCore f;
  sorv_connection *tx, *rx;
  f.keyed_pair(SORV_PSTATE_HANDSHAKE, true, false, &tx, &rx);
  Bytes sig(64);
  sorv_ed25519_sign(sig.data(), server_hash ? rx->server_hash : rx->client_hash, 32, sorvfuzz::remote_id().priv);
  return sig;
}

Bytes handshake(bool relay, bool banned) {
  uint8_t host[32];
  memset(host, 0x77, sizeof host);
  return cbor([&](sorv_cbor_writer& w) {
    sorv_cbor_writer_put_bytes(&w, "host", host, 32);
    sorv_cbor_writer_begin_array(&w, "transports");
    sorv_cbor_writer_add_text(&w, "sorv://127.0.0.1:4000");
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_put_int(&w, "max_frame_kb", SORV_MAX_FRAME_KB);
    if (relay) sorv_cbor_writer_put_bool(&w, "relay", 1);
    if (banned) sorv_cbor_writer_put_bool(&w, "banned", 1);
  });
}

Bytes send_args() {
  uint8_t rsid[32];
  memset(rsid, 0x33, sizeof rsid);
  const uint8_t payload[] = {'h', 'i'};
  return cbor(
      [&](sorv_cbor_writer& w) {
        sorv_cbor_writer_add_bytes(&w, rsid, 32);
        sorv_cbor_writer_add_bytes(&w, sorvfuzz::FuzzCore::kAppId, 32);
        sorv_cbor_writer_add_text(&w, "chat");
        sorv_cbor_writer_add_bytes(&w, payload, sizeof payload);
      },
      true);
}

Bytes peer_notice(bool online) {
  uint8_t rsid[32];
  memset(rsid, 0x33, sizeof rsid);
  return cbor([&](sorv_cbor_writer& w) {
    sorv_cbor_writer_put_bytes(&w, "rsid", rsid, 32);
    sorv_cbor_writer_put_text(&w, "name", "chat-b");
    sorv_cbor_writer_put_text(&w, "protocol", "chat");
    sorv_cbor_writer_put_bool(&w, "online", online);
  });
}

// A record of the swap target: kind, 2-byte length, bytes.
Bytes swap_record(uint8_t kind, const Bytes& bytes) {
  Bytes b = {kind, static_cast<uint8_t>(bytes.size() >> 8), static_cast<uint8_t>(bytes.size())};
  b.insert(b.end(), bytes.begin(), bytes.end());
  return b;
}

// The swap request the other end writes on uTP: "S.", 0x14 and the token
// both ends derive from the link's keys.
Bytes swap_request() {
  sorvfuzz::PeerCore f;
  sorv_connection *tx, *rx;
  f.keyed_pair(SORV_PSTATE_RUNNING, true, false, &tx, &rx);
  uint8_t token[8];
  sorv_ice_swap_token(rx, token);
  Bytes r = {'S', '.', 0x14};
  r.insert(r.end(), token, token + 8);
  return r;
}

Bytes wrapped(const char* key, const Bytes& bytes) {
  return cbor([&](sorv_cbor_writer& w) { sorv_cbor_writer_put_bytes(&w, key, bytes.data(), bytes.size()); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    fprintf(stderr, "usage: %s <peer_link corpus> <c2c corpus> [<swap corpus> [<utp_stream corpus>]]\n", argv[0]);
    return 2;
  }
  const std::string link = argv[1], c2c = argv[2];
  const Bytes empty_args = {0x80};
  const Bytes peers_req = sorvfuzz::request("peers", empty_args.data(), empty_args.size(), 1);
  const Bytes send_req = [] {
    Bytes a = send_args();
    return sorvfuzz::request("send", a.data(), a.size(), 2);
  }();
  const Bytes dh_frame = cat({{0x01, 0x80}, dh_value()});
  const auto& r = sorvfuzz::remote_id();

  // Hellos and key exchange, whole and in small pieces.
  write(link, "accept-hello-dh", {0x00}, cat({hello(0x12), dh_frame}));
  write(link, "accept-hello-dh-pieces", {0x30}, cat({hello(0x12), dh_frame}));
  write(link, "accept-contact-request", {0x08}, cat({hello(0x13), dh_frame}));
  write(link, "dial-dh-answer", {0x01}, cat({{0x01, 0xA0}, Bytes(r.signer_id, r.signer_id + 32), dh_value()}));
  // The sealed states: scene 2 + the index of the state in the target.
  write(link, "client-proof", {0x02, 0x00}, item(proof(true)));
  write(link, "client-handshake", {0x03, 0x00}, cat({item(handshake(false, false)), item(wrapped("req", peers_req))}));
  write(link, "client-handshake-relay", {0x03, 0x00}, item(handshake(true, false)));
  write(link, "client-handshake-banned", {0x03, 0x00}, item(handshake(false, true)));
  write(link, "client-running", {0x04, 0x00},
        cat({item(cbor([](sorv_cbor_writer& w) { sorv_cbor_writer_put_bool(&w, "ping", 1); })),
             item(cbor([](sorv_cbor_writer& w) { sorv_cbor_writer_put_bool(&w, "pong", 1); })),
             item(wrapped("req", peers_req)), item(wrapped("res", peers_req))}));
  write(link, "client-running-damaged", {0x44, 0x11},
        cat({item(cbor([](sorv_cbor_writer& w) { sorv_cbor_writer_put_bool(&w, "ping", 1); })),
             item(wrapped("req", send_req))}));
  write(link, "server-proof", {0x05, 0x00}, item(proof(false)));
  write(link, "server-handshake-reply", {0x06, 0x00}, cat({item(handshake(false, false)), item(wrapped("req", send_req))}));
  write(link, "server-running", {0x07, 0x00}, cat({item(wrapped("req", send_req)), item(wrapped("req", peers_req))}));

  write(c2c, "send", {0x00}, send_args());
  write(c2c, "peers-online", {0x01}, peer_notice(true));
  write(c2c, "peers-offline", {0x01}, peer_notice(false));
  write(c2c, "request-peers", {0x02}, peers_req);
  write(c2c, "request-send", {0x02}, send_req);
  write(c2c, "request-end", {0x02}, cbor([](sorv_cbor_writer& w) { sorv_cbor_writer_put_int(&w, "end", 1); }));
  write(c2c, "answer-ack", {0x03}, cbor([](sorv_cbor_writer& w) { sorv_cbor_writer_put_int(&w, "ack", 1); }));
  write(c2c, "answer-sig", {0x03}, cbor([&](sorv_cbor_writer& w) {
          Bytes n = peer_notice(true);
          sorv_cbor_writer_put_raw(&w, "data", n.data(), n.size());
          sorv_cbor_writer_put_int(&w, "sig", 1);
        }));
  if (argc < 4) return 0;

  // The swap: byte 0 the piece size and whether the incoming side swapped,
  // then records (see swap_fuzz.cpp).
  const std::string swap = argv[3];
  // Messages that want no answer until the swap is complete: the target's
  // uTP stream takes no writes, and a failed write closes the link.
  const Bytes pong = cbor([](sorv_cbor_writer& w) { sorv_cbor_writer_put_bool(&w, "pong", 1); });
  const Bytes ping = cbor([](sorv_cbor_writer& w) { sorv_cbor_writer_put_bool(&w, "ping", 1); });
  const Bytes req = wrapped("req", peers_req);
  // The request, an early frame over uTP (held back), a relay frame, the
  // last frame (the held frame is read), then the stream alone.
  write(swap, "request-then-last-frame", {0x00},
        cat({swap_record(0, swap_request()), swap_record(1, pong), swap_record(2, pong), swap_record(3, {}),
             swap_record(1, pong), swap_record(1, req)}));
  write(swap, "request-in-pieces", {0x01},
        cat({swap_record(0, swap_request()), swap_record(1, pong), swap_record(3, {}), swap_record(1, ping)}));
  write(swap, "last-frame-first", {0x00},
        cat({swap_record(2, pong), swap_record(3, {}), swap_record(0, swap_request()), swap_record(1, pong)}));
  write(swap, "swapped-stream", {0x10}, cat({swap_record(1, pong), swap_record(1, req), swap_record(2, ping)}));
  write(swap, "swapped-stream-pieces", {0x13}, cat({swap_record(1, pong), swap_record(1, ping)}));
  Bytes bad = swap_request();
  bad[3] ^= 0x01;
  write(swap, "unknown-token", {0x00}, cat({swap_record(0, bad), swap_record(1, ping)}));
  // The request, then more early bytes than the target's pre-swap buffer
  // holds (8 KiB), whole and in pieces that grow it step by step.
  write(swap, "request-then-overflow", {0x00}, cat({swap_record(0, swap_request()), swap_record(0, Bytes(9000, 0x5A))}));
  write(swap, "request-then-overflow-pieces", {0x0f},
        cat({swap_record(0, swap_request()), swap_record(1, pong), swap_record(0, Bytes(9000, 0x5A))}));
  if (argc < 5) return 0;

  // The stream: running frames as the peer link writes them, whole, lost
  // and sent again, forged over the last datagram's header, and ended; a
  // hello where the link expects frames (see utp_stream_fuzz.cpp; the
  // records share the swap's layout).
  const std::string stream = argv[4];
  const Bytes second_tick = {100};  // 1 s, past the retransmission time-out
  Bytes next_seq(20, 0);
  next_seq[17] = 0x01;  // the sequence number one on, over the same header
  write(stream, "ping-pong-request", {0x00},
        cat({swap_record(1, ping), swap_record(2, {}), swap_record(1, pong), swap_record(1, req), swap_record(2, {})}));
  write(stream, "frame-lost-and-sent-again", {0x00},
        cat({swap_record(4, {}), swap_record(1, ping), swap_record(1, pong), swap_record(2, second_tick),
             swap_record(2, second_tick), swap_record(2, {})}));
  write(stream, "forged-after-frame", {0x00},
        cat({swap_record(1, ping), swap_record(0, Bytes(20, 0)), swap_record(0, cat({next_seq, {0, 0, 0, 0}})),
             swap_record(2, {})}));
  write(stream, "frame-then-close", {0x00},
        cat({swap_record(1, req), swap_record(3, {}), swap_record(2, {}), swap_record(2, second_tick)}));
  write(stream, "raw-junk-and-hello", {0x00},
        cat({swap_record(1, pong), swap_record(5, {0x01, 0x00, 0x00, 0x00}), swap_record(6, hello(0x12)),
             swap_record(2, {})}));
  // The accepting side answers with more than a window while some of its
  // datagrams are lost: the first flight is three packets, so the fourth
  // datagram opens a hole that the packets behind it tell of; the resend
  // of the first is lost too.
  const Bytes answer(24000, 0x61);
  write(stream, "answer-with-holes", {0x00},
        cat({swap_record(8, {0x08}), swap_record(7, answer), swap_record(2, {}), swap_record(2, {})}));
  write(stream, "answer-resend-lost", {0x00},
        cat({swap_record(8, {0x08, 0x04}), swap_record(7, answer), swap_record(2, {}), swap_record(2, {}),
             swap_record(2, second_tick)}));
  // Every answer lost: the accepting side's time-outs run out, and its
  // stream fails, on a link of its own and on one that moved from a relay.
  Bytes silence;
  for (int k = 0; k < 30; k++) silence = cat({silence, swap_record(2, {0xff})});
  for (uint8_t mode : {0x00, 0x01})
    write(stream, mode ? "swapped-answer-times-out" : "answer-times-out", {mode},
          cat({swap_record(8, Bytes(16, 0xff)), swap_record(7, Bytes(3000, 0x62)), silence}));
  // A link that moved from a relay: its stream ends, or the opener resets it
  // (the type nibble of its last datagram, a data packet, turned to reset).
  Bytes reset(20, 0);
  reset[0] = 0x30;
  write(stream, "swapped-stream-ends", {0x01},
        cat({swap_record(1, ping), swap_record(2, {}), swap_record(3, {}), swap_record(2, {}),
             swap_record(2, second_tick)}));
  write(stream, "swapped-stream-reset", {0x01},
        cat({swap_record(1, pong), swap_record(0, reset), swap_record(2, {})}));
  return 0;
}
