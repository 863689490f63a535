// The core's side of an app login. Two forms, chosen by the first byte:
// the input as the app's frames themselves (each a 16-bit big-endian length
// and a payload; hello, then auth, then anything), or a real app's hello and
// an auth message with a valid signature whose other entries (protocols,
// permissions, anything) are the input, so the decision behind the
// signature check is reached too. The first byte also sets approve-all,
// the in-process flag, how many other apps already wait in quarantine and
// whether the app is known.
#include <cstring>

#include "cbor_helpers.h"
#include "fuzz_core.h"
#include "store/host_key.h"
#include "crypto/ed25519_front.h"

namespace {

constexpr uint8_t kSeed[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void raw_frames(sorvfuzz::FuzzCore& f, bool inproc, const uint8_t* data, size_t size) {
  size_t i = 0;
  while (i + 2 <= size) {
    size_t len = static_cast<size_t>(data[i]) << 8 | data[i + 1];
    i += 2;
    if (len > size - i) len = size - i;
    if (sorv_service_login(f.core, 0, inproc, data + i, len) != 0) return;
    i += len;
  }
}

struct AppKey {
  uint8_t pub[32], priv[64];
};

void signed_auth(sorvfuzz::FuzzCore& f, bool inproc, const uint8_t* data, size_t size) {
  static const AppKey key = [] {
    AppKey k{};
    sorv_ed25519_keypair(kSeed, k.pub, k.priv);
    return k;
  }();
  const uint8_t* pub = key.pub;
  const uint8_t* priv = key.priv;
  uint8_t nonce[32] = {9};
  uint8_t buf[256];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_begin_map(&w, "hello");
  sorv_cbor_writer_put_bytes(&w, "pubkey", pub, 32);
  sorv_cbor_writer_put_bytes(&w, "nonce", nonce, 32);
  sorv_cbor_writer_put_text(&w, "name", "fuzzapp");
  sorv_cbor_writer_end(&w);
  size_t n = sorv_cbor_writer_finish(&w);
  if (n == 0 || sorv_service_login(f.core, 0, inproc, buf, n) != 0) __builtin_trap();
  uint8_t host_id[32], digest[32], sig[64];
  sorv_core_get_host_id(f.core, host_id);
  sorv_service_auth_digest(&f.core->app->logins[0], host_id, "sorv-app-auth-v1", digest);
  sorv_ed25519_sign(sig, digest, 32, priv);
  // {auth: {sig}, <input>}: the input stands for the message's other entries.
  sorvfuzz::Bytes auth = {0xBF, 0x64, 'a', 'u', 't', 'h', 0xBF, 0x63, 's', 'i', 'g', 0x58, 0x40};
  auth.insert(auth.end(), sig, sig + 64);
  auth.push_back(0xFF);
  auth.insert(auth.end(), data, data + size);
  auth.push_back(0xFF);
  sorv_service_login(f.core, 0, inproc, auth.data(), auth.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  data++;
  size--;
  sorvfuzz::FuzzCore f;
  if (!f.open_app_slot()) __builtin_trap();
  f.core->approve_all_apps = (mode & 2) ? 1 : 0;
  const bool inproc = mode & 4;
  // Others already waiting for an admin app's approval.
  for (int i = 1; i <= (mode >> 3 & 7); i++) {
    f.core->app->logins[i].state = SORV_LOGIN_PENDING;
    f.core->app->logins[i].ssid[0] = static_cast<uint8_t>(i);
  }
  if (mode & 0x40) {
    // An admin app is known, so a new app asking for admin is quarantined.
    uint8_t other[32] = {0xAD};
    sorv_app_record* r = sorv_app_record_upsert(f.core, other);
    r->admin = 1;
  }
  if (mode & 1)
    signed_auth(f, inproc, data, size);
  else
    raw_frames(f, inproc, data, size);
  // Whatever happened, the record is in one of its states and the slot's
  // app id is the one the login computed.
  const sorv_login_record& rec = f.core->app->logins[0];
  if (rec.state < SORV_LOGIN_AWAIT_HELLO || rec.state > SORV_LOGIN_READY) __builtin_trap();
  if (rec.state == SORV_LOGIN_READY && memcmp(f.core->app->server.slots[0].ssid, rec.ssid, 32) != 0) __builtin_trap();
  sorvfuzz::require_whole_frames(f.written);
  return 0;
}
