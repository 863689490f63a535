// The app's login against a scripted core, and what the app reads from the
// core once logged in. The core's end is played over a socket pair by a
// thread that reads the app's hello and answers with the input's bytes, so
// every answer the app reads is of the input's making; where the script asks
// for it, the thread also sends a correctly signed first answer, which no
// input can forge, so inputs get past the signature to the later answers and
// the frames of a running link.
//
// Byte 0:
//   bit 0    the core's hello is the input's (else a valid one is sent)
//   bit 1    a signed first answer follows the hello, its status picked by
//            bits 2-3: pending, approved, denied, approved then "ready"
//   bit 7    no login: the rest is one CBOR value handed to the decoders of
//            the core's answers (peer records, host.get, identity.list)
// The rest of the input follows as raw bytes, then the core's end closes.
// A login never succeeds without the signed answer, and a logged-in app
// reports the link's end.
// Tens of inputs a second, not thousands: each input is a socket pair and
// a thread for the core's end, and the app's whole connect and handshake
// over them, which is what is under test and cannot be made ahead.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "base/ed25519_sodium.hpp"
#include "sorv-sdk/app.hpp"
#include "sorv-sdk/app_frame.hpp"
#include "sorv-sdk/app_login.hpp"

namespace {

using cbor::CborValue;

const char* const kStatus[] = {"pending", "approved", "denied", "approved"};

CborValue text_map(std::vector<std::pair<const char*, CborValue>> entries) {
  CborValue::Map m;
  for (auto& [k, v] : entries) m.emplace_back(CborValue::text(k), std::move(v));
  return CborValue::map(std::move(m));
}

base::Ed25519Seed seed_of(uint8_t fill) {
  base::Ed25519Seed s;
  std::fill(s.data(), s.data() + 32, fill);
  return s;
}

struct Script {
  bool raw_hello = false;
  bool signed_answer = false;
  int status = 0;
  base::ByteView rest;
};

// The core's end: reads the app's preamble and hello, answers as scripted,
// closes its writing side and reads whatever the app still sends.
void play_core(int fd, const Script& s) {
  static const base::Ed25519Seed core_seed = seed_of(0x5C);
  static const base::Id32 core_key = base::ed25519_public_from_seed(core_seed);
  base::Id32 core_nonce;
  std::fill(core_nonce.begin(), core_nonce.end(), 0x4E);

  uint8_t pre[3];
  auto hello = sdk::recv_exact(fd, pre, sizeof pre).ok() ? sdk::read_frame(fd) : sdk::ClientError::disconnected();
  if (hello.ok() && !s.raw_hello) {
    (void)sdk::write_frame(
        fd, text_map({{"hello", text_map({{"pubkey", CborValue::bytes(core_key)}, {"nonce", CborValue::bytes(core_nonce)}})}}));
    const CborValue* body = hello->get("hello");
    const CborValue* name = body ? body->get("name") : nullptr;
    auto app_key = sdk::frame_bytes32(body ? *body : CborValue(), "pubkey");
    auto app_nonce = sdk::frame_bytes32(body ? *body : CborValue(), "nonce");
    if (s.signed_answer && app_key.ok() && app_nonce.ok() && name && name->as_text()) {
      auto digest = sdk::handshake::transcript_digest(sdk::handshake::kCoreContext, core_nonce, *app_nonce, core_key,
                                                      *app_key, *name->as_text());
      auto sig = base::ed25519_sign(core_seed, digest);
      CborValue::Map auth;
      auth.emplace_back(CborValue::text("status"), CborValue::text(kStatus[s.status]));
      auth.emplace_back(CborValue::text("sig"), CborValue::bytes(base::Bytes(sig.begin(), sig.end())));
      if (s.status == 2) auth.emplace_back(CborValue::text("reason"), CborValue::text("scripted"));
      (void)sdk::write_frame(fd, text_map({{"auth", CborValue::map(std::move(auth))}}));
      if (s.status == 3) {
        (void)sdk::write_frame(fd, text_map({{"type", CborValue::text("signal")}, {"signal", CborValue::text("ready")}}));
      }
    }
  }
  if (hello.ok() && !s.rest.empty()) (void)sdk::send_all(fd, s.rest);
  ::shutdown(fd, SHUT_WR);
  uint8_t sink[4096];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
}

void decoders(base::ByteView bytes) {
  auto value = cbor::decode(bytes);
  if (!value.ok()) return;
  (void)sdk::Peer::from_value(value.value());
  (void)sdk::decode_host_info(value.value());
  (void)sdk::decode_identity_list(value.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  if (data[0] & 0x80) {
    decoders(base::ByteView(data + 1, size - 1));
    return 0;
  }
  static const auto credential =
      std::make_shared<const keyslots::AppCredential>(keyslots::AppCredential::from_seed(seed_of(0x42)));
  Script script;
  script.raw_hello = data[0] & 1;
  script.signed_answer = (data[0] & 2) && !script.raw_hello;
  script.status = (data[0] >> 2) & 3;
  script.rest = base::ByteView(data + 1, size - 1);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread core([&] { play_core(fds[1], script); });

  sdk::ConnectOptions options;
  options.credential = credential;
  options.protocols = {"quorin"};
  auto app = sdk::App::connect(sdk::UniqueFd(fds[0]), "fuzzapp", options, std::nullopt);
  if (app.ok()) {
    // Only a verified first answer lets an app in, and never a refusal.
    if (!script.signed_answer || script.status == 2) __builtin_trap();
    for (;;) {
      auto event = app.value()->events().recv();
      if (!event) __builtin_trap();  // the link's end must be reported
      if (event->kind == sdk::AppEvent::Kind::Disconnected) break;
    }
    app.value().reset();
  }
  core.join();
  ::close(fds[1]);
  return 0;
}
