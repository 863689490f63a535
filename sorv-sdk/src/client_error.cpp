/*
 * Builds ClientError values and turns them into text for people. The factories here start from
 * of(kind) and fill only the fields that kind uses; display switches on the kind and reads the
 * same fields back, so a factory and its case must agree on what a field means. A timeout's length
 * is printed through format_duration.
 */
#include "sorv-sdk/client_error.hpp"

#include <cstdio>

namespace sdk {

ClientError ClientError::frame_version(uint8_t byte) {
  ClientError e = of(Kind::FrameVersion);
  e.number = byte;
  return e;
}

ClientError ClientError::frame_too_large(uint64_t length) {
  ClientError e = of(Kind::FrameTooLarge);
  e.number = length;
  return e;
}

ClientError ClientError::rpc(int64_t code, std::string msg) {
  ClientError e = of(Kind::Rpc);
  e.code = code;
  e.text = std::move(msg);
  return e;
}

ClientError ClientError::timeout(std::chrono::nanoseconds waited) {
  ClientError e = of(Kind::Timeout);
  e.waited = waited;
  return e;
}

ClientError ClientError::host_key_changed(std::string pinned, std::string now) {
  ClientError e = of(Kind::HostKeyChanged);
  // `text` is shared between kinds; here it holds the pinned key, which display prints beside
  // `now`.
  e.text = std::move(pinned);
  e.now = std::move(now);
  return e;
}

namespace {

// whole.fraction with the fraction's trailing zeros dropped; `unit` is the
// value of one whole in the fraction's units.
std::string decimal(uint64_t whole, uint64_t fraction, uint64_t unit, const char* suffix) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string digits;
    // Takes one digit per place and stops once nothing is left, which drops trailing zeros but
    // keeps leading ones. For 1050 ns the fraction is 50 and the unit 1000: place 100 gives '0',
    // place 10 gives '5', and the result is "1.05" plus the suffix. `fraction` must be below
    // `unit`, or a place could exceed 9.
    for (uint64_t place = unit / 10; place > 0 && fraction > 0; place /= 10) {
      digits.push_back(static_cast<char>('0' + fraction / place));
      fraction %= place;
    }
    out += "." + digits;
  }
  return out + suffix;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // Negative durations print as "0ns".
  uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  // Picks the largest unit that has at least one whole and never rounds: 999999 ns stays in
  // microseconds as 999.999.
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  // The two escapes are the UTF-8 bytes of the micro sign; 's' is no hex digit, so it ends the
  // second one.
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

std::string ClientError::display() const {
  switch (kind) {
    case Kind::Io: return "io: " + text;
    case Kind::CborEncode: return "cbor encode: " + text;
    case Kind::CborDecode: return "cbor decode: " + text;
    case Kind::FrameVersion: {
      char buf[8];
      // Two digits with a leading zero, so 5 reads 0x05; the mask keeps the number to one byte,
      // which fits the buffer.
      std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(number & 0xff));
      return std::string("unexpected frame version 0x") + buf;
    }
    case Kind::FrameTooLarge: return "frame too large (" + std::to_string(number) + " bytes)";
    case Kind::Rpc: return "rpc error " + std::to_string(code) + ": " + text;
    case Kind::NoData: return "rpc returned no data";
    case Kind::Decode: return "decode: " + text;
    case Kind::Timeout: return "request timed out after " + format_duration(waited);
    case Kind::Disconnected: return "disconnected from sorv-core";
    case Kind::Handshake: return "handshake with sorv-core failed: " + text;
    case Kind::Refused: return "sorv-core refused this app: " + text;
    case Kind::HostKeyChanged:
      return "sorv-core's host key changed (pinned " + text + "\xE2\x80\xA6, now " + now +
             "\xE2\x80\xA6); if Sorv was reset or replaced on purpose, forget the pinned core and reconnect";
    case Kind::AppCredential: return "app credential: " + text;
  }
  // Reached only by a kind value outside the cases above.
  return text;
}

}  // namespace sdk
