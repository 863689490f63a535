// ClientError: the one error of the link to the core and of every RPC client.
// Each kind has a fixed display text that users and logs see; callers that
// must react to a kind (a refusal or a changed core key ends reconnection)
// test `kind`, everyone else shows `display()`.
//
// ClientResult<T> is base::Expected<T, ClientError>; to_result() turns it
// into the tree's base::Result (an Rpc error keeps its code) when it leaves
// the SDK.
//
// Thread safety: plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/expected.hpp"
#include "base/result.hpp"

namespace sdk {

struct ClientError {
  enum class Kind : uint8_t {
    Io,              // "io: {}"
    CborEncode,      // "cbor encode: {}"
    CborDecode,      // "cbor decode: {}"
    FrameVersion,    // "unexpected frame version 0x{:02x}"
    FrameTooLarge,   // "frame too large ({} bytes)"
    Rpc,             // "rpc error {}: {}"
    NoData,          // "rpc returned no data"
    Decode,          // "decode: {}"
    Timeout,         // "request timed out after {}"
    Disconnected,    // "disconnected from sorv-core"
    Handshake,       // "handshake with sorv-core failed: {}"
    Refused,         // "sorv-core refused this app: {}"
    HostKeyChanged,  // see display()
    AppCredential,   // "app credential: {}"
  };

  Kind kind = Kind::Io;
  // The text of Io, CborEncode, CborDecode, Decode, Handshake, Refused and
  // AppCredential; the message of Rpc; the pinned fingerprint of HostKeyChanged.
  std::string text;
  // The fingerprint the core presented (HostKeyChanged).
  std::string now;
  // The code of Rpc, the version byte of FrameVersion, the length of FrameTooLarge.
  int64_t code = 0;
  uint64_t number = 0;
  // How long a timed-out request waited.
  std::chrono::nanoseconds waited{0};

  static ClientError io(std::string t) { return with_text(Kind::Io, std::move(t)); }
  static ClientError cbor_encode(std::string t) { return with_text(Kind::CborEncode, std::move(t)); }
  static ClientError cbor_decode(std::string t) { return with_text(Kind::CborDecode, std::move(t)); }
  static ClientError frame_version(uint8_t byte);
  static ClientError frame_too_large(uint64_t length);
  static ClientError rpc(int64_t code, std::string msg);
  static ClientError no_data() { return of(Kind::NoData); }
  static ClientError decode(std::string t) { return with_text(Kind::Decode, std::move(t)); }
  static ClientError timeout(std::chrono::nanoseconds waited);
  static ClientError disconnected() { return of(Kind::Disconnected); }
  static ClientError handshake(std::string t) { return with_text(Kind::Handshake, std::move(t)); }
  static ClientError refused(std::string reason) { return with_text(Kind::Refused, std::move(reason)); }
  static ClientError host_key_changed(std::string pinned, std::string now);
  static ClientError app_credential(std::string t) { return with_text(Kind::AppCredential, std::move(t)); }

  std::string display() const;
  // The display text; an Rpc error keeps its code.
  base::Error to_error() const { return base::Error(display(), kind == Kind::Rpc ? code : 0); }
  bool operator==(const ClientError&) const = default;

 private:
  static ClientError of(Kind k) {
    ClientError e;
    e.kind = k;
    return e;
  }
  static ClientError with_text(Kind k, std::string t) {
    ClientError e;
    e.kind = k;
    e.text = std::move(t);
    return e;
  }
};

// A duration the way the system prints waiting times: "15s", "1.5s",
// "250ms", "12µs", "7ns".
std::string format_duration(std::chrono::nanoseconds d);

template <typename T>
using ClientResult = base::Expected<T, ClientError>;
using ClientStatus = ClientResult<void>;

}  // namespace sdk
