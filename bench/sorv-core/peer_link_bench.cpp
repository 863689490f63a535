// The peer link's cost against the bare libraries on the same bytes:
// - a frame sealed by one context and opened by its peer (header, one
//   allocation, the input ring, the message dispatch) at 16 B and 64 KiB,
//   against mbedTLS GCM and OpenSSL AES-128-GCM sealing and opening them;
// - the frame cipher alone (seal, then open with the tag check) on the same
//   sizes, against OpenSSL AES-128-GCM: compare Frame_Cipher and
//   Frame_OpenSslGcm bytes_per_second;
// - a whole set-up (hello, DH-3072 both ways, both proofs, both handshakes)
//   between two cores over a socket pair, against the four bare DH-3072
//   operations it cannot do without.
#include <benchmark/benchmark.h>
#include <mbedtls/dhm.h>
#include <mbedtls/gcm.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cbor_helpers.h"
#include "crypto/frame_cipher.h"
#include "fake_wire.h"
#include "core.h"
#include "store/host_key.h"
#include "store/identity_db.h"
#include "peer/peer_link.h"

namespace {

using Bytes = std::vector<uint8_t>;
const uint8_t kZero[32] = {};

// A core with its pool and host key, printing nothing, files in a fresh
// folder.
struct BenchCore {
  std::string dir;
  sorv_core_ctx* core;
  BenchCore() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/sorv-core-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    sorv_hooks h = sorv_platform_default_hooks();
    h.print = [](void*, int, const char*, size_t) {};
    core = sorv_core_new_with_hooks(h);
    // The folder is set before the two calls below, so that files they make land in it. The host
    // id itself is not used; the call is made for its effect on the core.
    snprintf(core->files_dir, sizeof core->files_dir, "%s", dir.c_str());
    sorv_connmgr_init(core);
    uint8_t hid[32];
    sorv_core_get_host_id(core, hid);
  }
  ~BenchCore() {
    // The core goes first, so that nothing still uses the folder when it is removed. A failed
    // removal is ignored: the next run gets a new name from mkdtemp anyway.
    sorv_core_free(core);
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) {
    }
  }
};

using sorvtest::Wire;

// {pong: true, pad: bytes} of exactly n bytes (n >= 16): a message the
// receiver dispatches and otherwise ignores.
Bytes pong_of(size_t n) {
  // The pad length is searched for because the head of a CBOR byte string grows with its content:
  // one byte up to 23, two up to 255, three up to 65535. For 64 KiB this means tens of thousands
  // of encodings, so callers build the message before their timed loop.
  for (size_t pad = 0; pad < n; pad++) {
    Bytes b(n + 64);
    sorv_cbor_writer w;
    sorv_cbor_writer_init_map(&w, b.data(), b.size());
    sorv_cbor_writer_put_bool(&w, "pong", 1);
    Bytes p(pad, 0x5a);
    sorv_cbor_writer_put_bytes(&w, "pad", p.data(), p.size());
    size_t len = sorv_cbor_writer_finish(&w);
    if (len == n) {
      b.resize(n);
      return b;
    }
  }
  // Reached when no pad length gives exactly n, as can happen where the head grows and the total
  // jumps by two. Callers do not test for the empty result, so a new size needs checking here
  // first.
  return {};
}

Bytes secret() {
  Bytes s(SORV_DH_BYTES);
  // A fixed pattern, wrapping at 256 (byte 23 is 23 * 11 + 3 = 256, stored as 0), so that both
  // ends can be keyed alike without an exchange.
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<uint8_t>(i * 11 + 3);
  return s;
}

void BM_Frame_Link(benchmark::State& state) {
  BenchCore b;
  Wire wtx, wrx;
  sorv_connection* tx = sorv_core_connection_alloc(b.core, kZero, kZero);
  sorv_connection* rx = sorv_core_connection_alloc(b.core, kZero, kZero);
  Bytes s = secret();
  // Both ends get the same secret below, so this flag is what marks tx as the connecting side. It
  // has to be set before sorv_peer_set_keys runs.
  tx->outgoing = 1;
  for (auto [c, w] : {std::pair{tx, &wtx}, std::pair{rx, &wrx}}) {
    c->transport_kind = SORV_TRANSPORT_KIND_UTP;
    sorv_core_connection_set_send(b.core, c, Wire::send, w);
    sorv_peer_set_keys(c, s.data());
    // The handshake is bypassed: keys and states are put in place by hand, with the receiver
    // waiting for the start of a frame.
    c->protocol_state = SORV_PSTATE_RUNNING;
    c->transport_state = SORV_TSTATE_WAIT_FRAME_LEN;
  }
  Bytes msg = pong_of(static_cast<size_t>(state.range(0)));
  // Room for the message and its framing is taken up front, and clear() keeps the capacity, so the
  // capture buffer need not grow inside the timed loop.
  wtx.out.reserve(msg.size() + 64);
  for (auto _ : state) {
    wtx.out.clear();
    if (sorv_core_connection_send_frame(b.core, tx, msg.data(), msg.size()) != 0) state.SkipWithError("send");
    sorv_core_connection_feed(b.core, rx, wtx.out.data(), wtx.out.size());
    sorv_core_connection_process_input(b.core, rx);
  }
  // Feeding reports nothing that the loop looks at, so a rejected frame has to show in the
  // connection state. No accept event was ever raised here, so a healthy receiver is still in the
  // making.
  if (rx->state != SORV_CONN_IN_MAKING) state.SkipWithError("receiver closed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

void BM_Frame_Cipher(benchmark::State& state) {
  Bytes s = secret();
  sorv_frame_cipher enc{}, dec{};
  if (!sorv_frame_cipher_key(&enc, s.data()) || !sorv_frame_cipher_key(&dec, s.data())) state.SkipWithError("key");
  Bytes msg = pong_of(static_cast<size_t>(state.range(0)));
  Bytes ct(msg.size()), pt(msg.size());
  uint8_t tag[16], iv[12];
  memcpy(iv, s.data() + 16, 12);
  for (auto _ : state) {
    // The || opens the frame only after a successful seal. The two calls signal success
    // differently, 0 for sealing and SORV_FRAME_OPENED for opening.
    if (sorv_frame_seal(&enc, iv, msg.data(), msg.size(), ct.data(), tag) != 0 ||
        sorv_frame_open(&dec, iv, ct.data(), ct.size(), tag, pt.data(), nullptr) != SORV_FRAME_OPENED)
      state.SkipWithError("tag");
    // Sealing and opening share this one IV, so it moves on only after both have used it. GCM must
    // not see the same IV twice under one key.
    sorv_peer_iv_next(iv);
    benchmark::DoNotOptimize(pt.data());
  }
  sorv_frame_cipher_free(&enc);
  sorv_frame_cipher_free(&dec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

void BM_Frame_MbedtlsGcm(benchmark::State& state) {
  Bytes s = secret();
  mbedtls_gcm_context enc, dec;
  mbedtls_gcm_init(&enc);
  mbedtls_gcm_init(&dec);
  // The first 16 bytes of the secret are the 128-bit key, and the 12 bytes after them become the
  // starting IV.
  mbedtls_gcm_setkey(&enc, MBEDTLS_CIPHER_ID_AES, s.data(), 128);
  mbedtls_gcm_setkey(&dec, MBEDTLS_CIPHER_ID_AES, s.data(), 128);
  Bytes msg = pong_of(static_cast<size_t>(state.range(0)));
  Bytes ct(msg.size()), pt(msg.size());
  uint8_t tag[16], check[16], iv[12];
  memcpy(iv, s.data() + 16, 12);
  for (auto _ : state) {
    mbedtls_gcm_crypt_and_tag(&enc, MBEDTLS_GCM_ENCRYPT, msg.size(), iv, 12, nullptr, 0, msg.data(), ct.data(), 16,
                              tag);
    mbedtls_gcm_crypt_and_tag(&dec, MBEDTLS_GCM_DECRYPT, ct.size(), iv, 12, nullptr, 0, ct.data(), pt.data(), 16,
                              check);
    // In decrypt mode this mbedTLS call computes a tag but does not verify it, so the comparison
    // is the tag check, and its cost belongs in the measurement.
    if (memcmp(tag, check, 16) != 0) state.SkipWithError("tag");
    sorv_peer_iv_next(iv);
    benchmark::DoNotOptimize(pt.data());
  }
  mbedtls_gcm_free(&enc);
  mbedtls_gcm_free(&dec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

void BM_Frame_OpenSslGcm(benchmark::State& state) {
  Bytes s = secret();
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // The key is set once with no IV. The per-frame init calls pass only an IV, which keeps the
  // expanded key and leaves key set-up out of the timing.
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, s.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, s.data(), nullptr);
  Bytes msg = pong_of(static_cast<size_t>(state.range(0)));
  Bytes ct(msg.size() + 16), pt(msg.size() + 16);
  uint8_t tag[16], iv[12];
  memcpy(iv, s.data() + 16, 12);
  for (auto _ : state) {
    int n = 0, m = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc, ct.data(), &n, msg.data(), static_cast<int>(msg.size()));
    EVP_EncryptFinal_ex(enc, ct.data() + n, &m);
    // The tag exists only after EncryptFinal. On the other side it must be set before
    // DecryptFinal, which does the check and returns 1 only on a match.
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec, pt.data(), &n, ct.data(), static_cast<int>(msg.size()));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(dec, pt.data() + n, &m) != 1) state.SkipWithError("tag");
    sorv_peer_iv_next(iv);
    benchmark::DoNotOptimize(pt.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

// ---- set-up ----

void put_identity(sorv_core_ctx* core, uint8_t tag, bool with_private) {
  sorv_identity rec{};
  // BM_SetUp_Link relies on this pattern: tag 1 gives a uid of 0x41 bytes and tag 2 one of 0x42
  // bytes, the values it puts in ua and ub.
  memset(rec.uid, 0x40 + tag, 32);
  snprintf(rec.name, sizeof rec.name, "peer%d", tag);
  uint8_t seed[32];
  // The seed depends on the tag alone, so two cores given the same tag hold the same public key
  // without exchanging it.
  memset(seed, tag, sizeof seed);
  crypto_sign_seed_keypair(rec.signers[0].pubkey, rec.signers[0].privkey, seed);
  // The key pair call fills both halves, so the private one is wiped again when the record stands
  // for the other peer.
  if (!with_private) memset(rec.signers[0].privkey, 0, 64);
  rec.signers[0].has_privkey = with_private;
  rec.has_privkey = with_private;
  rec.signer_count = 1;
  sorv_identity_put(core, &rec);
}

// Reads what is there and hands it to the connection.
bool move(sorv_core_ctx* core, sorv_connection* c, int fd) {
  uint8_t buf[4096];
  bool moved = false;
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Covers an empty socket, a closed peer and an error alike; the caller learns only whether any
    // bytes arrived.
    if (n <= 0) break;
    moved = true;
    sorv_core_connection_feed(core, c, buf, static_cast<size_t>(n));
    sorv_core_connection_process_input(core, c);
    // Processing may have ended the connection, and an idle one must not be fed the rest of the
    // socket.
    if (c->state == SORV_CONN_IDLE) break;
  }
  return moved;
}

void BM_SetUp_Link(benchmark::State& state) {
  BenchCore a, b;
  // Each core holds its own identity with the private key and the other's with the public key
  // only.
  put_identity(a.core, 1, true);
  put_identity(a.core, 2, false);
  put_identity(b.core, 2, true);
  put_identity(b.core, 1, false);
  uint8_t ua[32], ub[32];
  memset(ua, 0x41, 32);
  memset(ub, 0x42, 32);
  for (auto _ : state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv);
    sorv_connection* ca = sorv_core_connection_alloc(a.core, ua, ub);
    // The accepting end starts without knowing who is calling, so it gets zero ids, while the
    // connecting end names both.
    sorv_connection* cb = sorv_core_connection_alloc(b.core, kZero, kZero);
    auto* ha = static_cast<sorv_tcp_handle*>(malloc(sizeof(sorv_tcp_handle)));
    auto* hb = static_cast<sorv_tcp_handle*>(malloc(sizeof(sorv_tcp_handle)));
    // The handle is the context handed to sorv_peer_tcp_send, so it and its socket must last until
    // the connection's final send.
    ha->sock = sv[0];
    hb->sock = sv[1];
    sorv_core_connection_set_send(a.core, ca, sorv_peer_tcp_send, ha);
    sorv_core_connection_set_send(b.core, cb, sorv_peer_tcp_send, hb);
    sorv_core_connection_event(b.core, cb, SORV_CONN_EV_ACCEPTED);
    sorv_core_connection_event(a.core, ca, SORV_CONN_EV_CONNECTED);
    // Both ends take their turn on every pass, whichever of them moved.
    for (;;) {
      // Two named results and not one || expression, which would skip the second call whenever the
      // first had moved bytes.
      const bool b_moved = move(b.core, cb, sv[1]);
      const bool a_moved = move(a.core, ca, sv[0]);
      // One thread drives both ends, so a pass that moves nothing means no further progress: the
      // set-up is either complete or stuck. The state check below tells which.
      if (!b_moved && !a_moved)
        break;
    }
    if (ca->protocol_state != SORV_PSTATE_RUNNING || cb->protocol_state != SORV_PSTATE_RUNNING)
      state.SkipWithError("set-up did not finish");
    // The queues are drained on every iteration so that events do not pile up across the run.
    while (sorv_event_pop(a.core)) {
    }
    while (sorv_event_pop(b.core)) {
    }
    sorv_core_connection_close(a.core, ca);
    sorv_core_connection_close(b.core, cb);
  }
  state.SetItemsProcessed(state.iterations());
}

// Adapts randombytes_buf, which returns nothing, to the mbedTLS random callback, where 0 means
// success.
int bench_random(void*, unsigned char* out, size_t len) {
  randombytes_buf(out, len);
  return 0;
}

void BM_SetUp_FourBareDh(benchmark::State& state) {
  const uint8_t p[] = MBEDTLS_DHM_RFC3526_MODP_3072_P_BIN;
  const uint8_t g[] = MBEDTLS_DHM_RFC3526_MODP_3072_G_BIN;
  mbedtls_mpi P, G;
  mbedtls_mpi_init(&P);
  mbedtls_mpi_init(&G);
  mbedtls_mpi_read_binary(&P, p, sizeof p);
  mbedtls_mpi_read_binary(&G, g, sizeof g);
  // 384 bytes are 3072 bits, the size of the group's prime and so of a public value or secret.
  uint8_t pa[384], pb[384], sa[384], sb[384];
  for (auto _ : state) {
    mbedtls_dhm_context a, b;
    mbedtls_dhm_init(&a);
    mbedtls_dhm_init(&b);
    mbedtls_dhm_set_group(&a, &P, &G);
    mbedtls_dhm_set_group(&b, &P, &G);
    mbedtls_dhm_make_public(&a, 384, pa, 384, bench_random, nullptr);
    mbedtls_dhm_make_public(&b, 384, pb, 384, bench_random, nullptr);
    // Each side reads the other's public value, so this needs both make_public calls done. The two
    // public values and two secrets are the four operations.
    mbedtls_dhm_read_public(&a, pb, 384);
    mbedtls_dhm_read_public(&b, pa, 384);
    size_t na = 0, nb = 0;
    mbedtls_dhm_calc_secret(&a, sa, 384, &na, bench_random, nullptr);
    mbedtls_dhm_calc_secret(&b, sb, 384, &nb, bench_random, nullptr);
    // mbedTLS reports the length it wrote, so the lengths are compared before the bytes.
    if (na != nb || memcmp(sa, sb, na) != 0) state.SkipWithError("secrets differ");
    mbedtls_dhm_free(&a);
    mbedtls_dhm_free(&b);
  }
  mbedtls_mpi_free(&P);
  mbedtls_mpi_free(&G);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The argument is the whole encoded message size, and 16 is the smallest that pong_of accepts.
// Throughput counts these bytes only, without header or tag, so the four frame benchmarks compare
// directly.
BENCHMARK(BM_Frame_Link)->Arg(16)->Arg(65536);
BENCHMARK(BM_Frame_Cipher)->Arg(16)->Arg(65536);
BENCHMARK(BM_Frame_MbedtlsGcm)->Arg(16)->Arg(65536);
BENCHMARK(BM_Frame_OpenSslGcm)->Arg(16)->Arg(65536);
BENCHMARK(BM_SetUp_Link)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetUp_FourBareDh)->Unit(benchmark::kMillisecond);
