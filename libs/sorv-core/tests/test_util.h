// Shared test fixtures of the core: a core whose print, clock and files are
// the test's, a temporary folder, frame and CBOR builders (reads and writes
// on an app's socket come from app_wire.h), and an app-side
// login written against libsodium (an independent Ed25519 for canonical
// signatures).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_wire.h"
#include "cbor_helpers.h"
#include "core.h"
#include "frames.h"

namespace sorvtest {

using Bytes = std::vector<uint8_t>;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/sorv-core-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    if (p) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A core with captured output, a settable wall clock and its own folder.
struct TestCore {
  std::string out;  // everything printed, stdout and stderr alike
  int64_t now_usec = 1'700'000'000'000'000;
  TempDir dir;
  sorv_core_ctx* core = nullptr;

  TestCore() {
    sorv_hooks h = sorv_platform_default_hooks();
    h.user = this;
    h.print = [](void* user, int, const char* text, size_t len) { static_cast<TestCore*>(user)->out.append(text, len); };
    h.wall_usec = [](void* user) { return static_cast<TestCore*>(user)->now_usec; };
    h.mono_usec = [](void* user) { return static_cast<TestCore*>(user)->now_usec; };
    core = sorv_core_new_with_hooks(h);
    snprintf(core->files_dir, sizeof core->files_dir, "%s", dir.path().c_str());
  }
  ~TestCore() { sorv_core_free(core); }
  TestCore(const TestCore&) = delete;
  TestCore& operator=(const TestCore&) = delete;

  void advance_seconds(int s) { now_usec += static_cast<int64_t>(s) * 1'000'000; }
  bool printed(const std::string& s) const { return out.find(s) != std::string::npos; }
  std::string take() {
    std::string s;
    s.swap(out);
    return s;
  }
};

inline Bytes frame(const Bytes& payload, uint8_t version = 0x20) {
  Bytes f(5 + payload.size());
  f[0] = version;
  f[1] = static_cast<uint8_t>(payload.size() >> 24);
  f[2] = static_cast<uint8_t>(payload.size() >> 16);
  f[3] = static_cast<uint8_t>(payload.size() >> 8);
  f[4] = static_cast<uint8_t>(payload.size());
  if (!payload.empty()) memcpy(f.data() + 5, payload.data(), payload.size());
  return f;
}

inline const Bytes kPreamble = {'S', '.', 0x2A};

// Builds a CBOR document with the core's own writer (definite containers
// are not needed: both sides accept indefinite-length maps).
template <typename F>
Bytes cbor_map(F&& fill, size_t cap = 4096) {
  Bytes buf(cap);
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf.data(), buf.size());
  fill(w);
  size_t n = sorv_cbor_writer_finish(&w);
  buf.resize(n);
  return buf;
}

// A request id of any size and sign as it travels: the value is
// `magnitude`, or -1 - `magnitude` when negative.
struct WireId {
  uint64_t magnitude;
  bool negative;
  bool operator==(const WireId& o) const { return magnitude == o.magnitude && negative == o.negative; }
};

inline void encode_wire_id(CborEncoder* e, const WireId& id) {
  if (id.negative)
    cbor_encode_negative_int(e, id.magnitude + 1);  // the absolute value; 0 stands for -2^64
  else
    cbor_encode_uint(e, id.magnitude);
}

// The integer under `key` of a document, whatever its size.
inline bool wire_id_at(const Bytes& doc, const char* key, WireId* out) {
  sorv_cbor_reader r;
  CborValue v;
  if (sorv_cbor_reader_find(&r, doc.data(), doc.size(), key, &v) != 0 || !cbor_value_is_integer(&v)) return false;
  cbor_value_get_raw_integer(&v, &out->magnitude);
  out->negative = cbor_value_is_negative_integer(&v);
  return true;
}

// {op: <op>, args: [], id: <id>} with the op written by `put_op`, and no id
// when `id` is null.
template <typename PutOp>
Bytes request_with_op(PutOp&& put_op, const WireId* id) {
  Bytes buf(4096);
  CborEncoder root, map, args;
  cbor_encoder_init(&root, buf.data(), buf.size(), 0);
  cbor_encoder_create_map(&root, &map, CborIndefiniteLength);
  cbor_encode_text_stringz(&map, "op");
  put_op(&map);
  cbor_encode_text_stringz(&map, "args");
  cbor_encoder_create_array(&map, &args, 0);
  cbor_encoder_close_container(&map, &args);
  if (id) {
    cbor_encode_text_stringz(&map, "id");
    encode_wire_id(&map, *id);
  }
  cbor_encoder_close_container(&root, &map);
  buf.resize(cbor_encoder_get_buffer_size(&root, buf.data()));
  return buf;
}

inline bool find_text(const Bytes& doc, const char* path, std::string* out) {
  sorv_cbor_reader r;
  CborValue v;
  if (sorv_cbor_reader_find(&r, doc.data(), doc.size(), path, &v) != 0) return false;
  size_t n = 0;
  const char* p = sorv_cbor_value_text_ptr(&v, &n);
  if (!p) return false;
  out->assign(p, n);
  return true;
}

// The host id a sorv.conf file records.
inline Bytes host_id_in(const std::string& conf) {
  std::ifstream f(conf, std::ios::binary);
  Bytes doc((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Bytes id;
  find_bytes(doc, "id", &id);
  return id;
}

// The app's half of the login, enough to drive the core in tests.
struct TestApp {
  uint8_t pk[32];
  uint8_t sk[64];
  uint8_t nonce[32];
  std::string name = "testapp";
  Bytes core_key, core_nonce;

  TestApp() {
    if (sodium_init() < 0) abort();
    crypto_sign_keypair(pk, sk);
    randombytes_buf(nonce, sizeof nonce);
  }

  Bytes app_id() const {
    Bytes id(32);
    crypto_hash_sha256(id.data(), pk, 32);
    return id;
  }

  Bytes hello() const {
    return cbor_map([&](sorv_cbor_writer& w) {
      sorv_cbor_writer_begin_map(&w, "hello");
      sorv_cbor_writer_put_bytes(&w, "pubkey", pk, 32);
      sorv_cbor_writer_put_bytes(&w, "nonce", nonce, 32);
      sorv_cbor_writer_put_text_n(&w, "name", name.data(), name.size());
      sorv_cbor_writer_end(&w);
    });
  }

  Bytes digest(const char* context) const {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(context), strlen(context));
    crypto_hash_sha256_update(&st, core_nonce.data(), core_nonce.size());
    crypto_hash_sha256_update(&st, nonce, 32);
    crypto_hash_sha256_update(&st, core_key.data(), core_key.size());
    crypto_hash_sha256_update(&st, pk, 32);
    crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(name.data()), name.size());
    Bytes d(32);
    crypto_hash_sha256_final(&st, d.data());
    return d;
  }

  // Takes the core's hello; false when it is not one.
  bool read_core_hello(const Bytes& payload) {
    return find_bytes(payload, "hello.pubkey", &core_key) && find_bytes(payload, "hello.nonce", &core_nonce) &&
           core_key.size() == 32 && core_nonce.size() == 32;
  }

  Bytes auth(const std::vector<std::string>& protocols = {"quorin"}, bool admin = false, bool bad_sig = false) const {
    Bytes d = digest("sorv-app-auth-v1");
    uint8_t sig[64];
    crypto_sign_detached(sig, nullptr, d.data(), d.size(), sk);
    if (bad_sig) sig[0] ^= 1;
    return cbor_map([&](sorv_cbor_writer& w) {
      sorv_cbor_writer_begin_map(&w, "auth");
      sorv_cbor_writer_put_bytes(&w, "sig", sig, 64);
      sorv_cbor_writer_end(&w);
      sorv_cbor_writer_begin_array(&w, "protocols");
      for (const auto& p : protocols) sorv_cbor_writer_add_text(&w, p.c_str());
      sorv_cbor_writer_end(&w);
      sorv_cbor_writer_begin_map(&w, "permissions");
      sorv_cbor_writer_put_bool(&w, "admin", admin);
      sorv_cbor_writer_end(&w);
    });
  }

  // Checks the core's signature on an auth answer.
  bool core_sig_valid(const Bytes& answer) const {
    Bytes sig;
    if (!find_bytes(answer, "auth.sig", &sig) || sig.size() != 64) return false;
    Bytes d = digest("sorv-core-auth-v1");
    return crypto_sign_verify_detached(sig.data(), d.data(), d.size(), core_key.data()) == 0;
  }
};

inline Bytes ready_frame_payload() {
  return cbor_map([](sorv_cbor_writer& w) { sorv_cbor_writer_put_bool(&w, "ready", 1); });
}

}  // namespace sorvtest
