// One engine under test with a fake clock, a replayable random source, an
// OpenSSL SHA-256 and a capture of everything it sends.
#pragma once

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine.h"

namespace dhttest {

inline std::string Id(uint8_t byte) { return std::string(DHT_ID_LEN, static_cast<char>(byte)); }
// Borrows the string's buffer. A temporary, as in U(Id(1)), lives to the end of the full
// expression, which is long enough for the call it is passed to.
inline const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The port comes in host order and is stored in network order. Starting from a zeroed struct
// clears sin_zero too, so two equal addresses also compare equal with memcmp.
inline sockaddr_in V4(const char* ip, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sin.sin_addr);
  return sin;
}
inline const sockaddr* SA(const sockaddr_in& sin) { return reinterpret_cast<const sockaddr*>(&sin); }

inline std::string Sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// splitmix64: the same seed gives the same bytes.
struct Rng {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Each started group of 8 bytes costs one Next(): 10 bytes take two draws and drop the last 6
  // bytes of the second. A replay therefore needs the same lengths in the same order, not just the
  // same seed.
  void Fill(void* buf, size_t len) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
      uint64_t v = Next();
      size_t n = len < 8 ? len : 8;
      memcpy(p, &v, n);
      p += n;
      len -= n;
    }
  }
  // Gives 0 to n - 1; n must not be 0.
  uint64_t Below(uint64_t n) { return Next() % n; }
};

// Hashes a, b and c as one joined input, skipping a part that is null or empty, and writes the
// first out_len bytes of the digest, at most 32.
inline void OpenSslHash(void*, void* out, size_t out_len, const void* a, size_t a_len, const void* b, size_t b_len,
                        const void* c, size_t c_len) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  if (a && a_len) EVP_DigestUpdate(ctx, a, a_len);
  if (b && b_len) EVP_DigestUpdate(ctx, b, b_len);
  if (c && c_len) EVP_DigestUpdate(ctx, c, c_len);
  unsigned char md[32];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx, md, &md_len);
  EVP_MD_CTX_free(ctx);
  memcpy(out, md, out_len < 32 ? out_len : 32);
}

struct Sent {
  sockaddr_storage to;
  socklen_t tolen;
  std::string bytes;
  const sockaddr_in& To4() const { return *reinterpret_cast<const sockaddr_in*>(&to); }
};

struct Event {
  int event;
  std::string target;
  std::string data;
};

inline const uint8_t kClientCode[4] = {'S', 'V', 0, 0};

struct Harness {
  int64_t now = 1000000;
  Rng rng{1};
  std::vector<Sent> sent;
  std::vector<Event> events;
  dht_engine* e = nullptr;
  std::string id;

  // With start false the engine is created but not started, so a test can call dht_engine_init
  // with its own arguments. The 3 goes in as the IPv4 socket and -1 means no IPv6; Send ignores
  // the descriptor, so no real socket is needed.
  explicit Harness(uint8_t id_byte = 0xAA, bool start = true) : id(Id(id_byte)) {
    dht_hooks hooks{this, Now, Random, Send, OpenSslHash, nullptr};
    e = dht_engine_create(&hooks);
    if (start) dht_engine_init(e, 3, -1, U(id), kClientCode);
  }
  ~Harness() { dht_engine_destroy(e); }
  // The engine's hooks hold this pointer and the destructor destroys e, so a copy would share one
  // engine and destroy it twice.
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  static int64_t Now(void* user) { return static_cast<Harness*>(user)->now; }
  static int Random(void* user, void* buf, size_t len) {
    static_cast<Harness*>(user)->rng.Fill(buf, len);
    return 0;
  }
  // Reporting len as sent lets the engine's send calls return the datagram size, which tests
  // compare.
  static int Send(void* user, int, const void* buf, size_t len, const sockaddr* to, socklen_t tolen) {
    Sent s{};
    memcpy(&s.to, to, tolen);
    s.tolen = tolen;
    s.bytes.assign(static_cast<const char*>(buf), len);
    static_cast<Harness*>(user)->sent.push_back(s);
    return static_cast<int>(len);
  }
  static void OnEvent(void* closure, int event, const uint8_t* target, const void* data, size_t len) {
    Event ev{event, std::string(reinterpret_cast<const char*>(target), DHT_ID_LEN),
             std::string(static_cast<const char*>(data ? data : ""), len)};
    static_cast<Harness*>(closure)->events.push_back(ev);
  }

  // Hands a datagram to the engine the way a socket loop does: in a buffer of
  // exactly its size plus the zero byte, so ASan sees any read past it.
  void Feed(const std::string& msg, const sockaddr_in& from) {
    std::vector<uint8_t> buf(msg.begin(), msg.end());
    buf.push_back(0);
    dht_periodic(e, buf.data(), msg.size(), SA(from), sizeof from, nullptr, OnEvent, this);
  }
  void Tick() { dht_periodic(e, nullptr, 0, nullptr, 0, nullptr, OnEvent, this); }
  // Needs exactly one captured datagram. Otherwise it returns a text such as "<2 datagrams>",
  // which makes a comparison fail with the count in view, and leaves the capture as it was.
  std::string TakeOne() {
    if (sent.size() != 1) return "<" + std::to_string(sent.size()) + " datagrams>";
    std::string s = sent[0].bytes;
    sent.clear();
    return s;
  }
  dht_node* Insert(const std::string& node_id, const sockaddr_in& at, int confirm) {
    return dht_insert_node(e, U(node_id), SA(at), sizeof at, confirm);
  }
};

// Message builders of the peer's side, with the sender's id.
inline std::string Query(const std::string& name, const std::string& args, const std::string& tid = "aa") {
  // args must already be bencoded with its keys sorted; the outer keys a, q, t, y are in order
  // here.
  return "d1:ad" + args + "e1:q" + std::to_string(name.size()) + ":" + name + "1:t" + std::to_string(tid.size()) +
         ":" + tid + "1:y1:qe";
}
inline std::string IdArg(const std::string& id) { return "2:id32:" + id; }
inline std::string Str(const std::string& key, const std::string& value) {
  return std::to_string(key.size()) + ":" + key + std::to_string(value.size()) + ":" + value;
}
// 32 bytes of id, 4 of address and 2 of port make 38. The sockaddr fields are already in network
// order, so their bytes are copied as they lie.
inline std::string Compact(const std::string& id, const sockaddr_in& at) {
  return id + std::string(reinterpret_cast<const char*>(&at.sin_addr), 4) +
         std::string(reinterpret_cast<const char*>(&at.sin_port), 2);
}

}  // namespace dhttest
