/*
 * Checks a STUN binding responder at two levels: over a real loopback UDP socket, and by calling
 * the function that builds the answer directly. Requests are assembled byte by byte and the
 * answers decoded by helpers here, so the expected wire format does not depend on the code under
 * test. The socket test needs its order of sends, since rejected datagrams show only as silence.
 * The direct calls show the same silence as a returned length of 0.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ice/stun_responder.hpp"

namespace {

// The length field counts the attributes only, not the 20-byte header: 8 attribute bytes give
// length 8 and a 28-byte datagram. Nothing is padded, so callers pass whole 4-byte units.
std::vector<uint8_t> binding_request(const uint8_t txid[12], std::vector<uint8_t> attributes = {}) {
  std::vector<uint8_t> m = {0x00, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  m[2] = static_cast<uint8_t>(attributes.size() >> 8);
  m[3] = static_cast<uint8_t>(attributes.size());
  m.insert(m.end(), txid, txid + 12);
  m.insert(m.end(), attributes.begin(), attributes.end());
  return m;
}

const uint8_t kTxid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Decodes the XOR-MAPPED-ADDRESS of a success answer.
bool mapped(const uint8_t* a, size_t n, uint32_t* addr, uint16_t* port) {
  // 32 bytes are the 20-byte header, a 4-byte attribute header and 8 bytes of value. On false the
  // outputs stay unset. The port is XORed with the cookie's upper half: 0xBD52 gives 0x9C40, or
  // 40000.
  if (n != 32 || a[0] != 0x01 || a[1] != 0x01 || a[20] != 0x00 || a[21] != 0x20 || a[25] != 0x01) return false;
  *port = static_cast<uint16_t>(((a[26] << 8) | a[27]) ^ 0x2112);
  *addr = ((uint32_t{a[28]} << 24) | (uint32_t{a[29]} << 16) | (uint32_t{a[30]} << 8) | a[31]) ^ 0x2112A442u;
  return true;
}

TEST(StunResponder, AnswersABindingRequestWithTheSendersAddressAndTheSameTransaction) {
  ice::StunResponder responder;
  ASSERT_TRUE(responder.start(0));
  ASSERT_NE(responder.port(), 0);

  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t mlen = sizeof me;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  // Binding to port 0 lets the kernel choose, so the address is read back for the comparison with
  // the answer.
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&me), &mlen), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(responder.port());

  // What gets nothing: other methods and classes, a length that does not
  // cover the datagram, a short header. Sent first, so that an
  // answer to any of them would arrive before the binding request's.
  std::vector<uint8_t> req = binding_request(kTxid);
  std::vector<std::vector<uint8_t>> silent;
  auto allocate = req;
  allocate[1] = 0x03;
  silent.push_back(allocate);
  auto indication = req;
  indication[1] = 0x11;
  silent.push_back(indication);
  auto length = req;
  length[3] = 4;
  silent.push_back(length);
  silent.push_back(std::vector<uint8_t>(req.begin(), req.begin() + 19));
  // The header length of 8 matches the datagram; only the attribute's own length, 8 with 4 bytes
  // left, is wrong.
  silent.push_back(binding_request(kTxid, {0x80, 0x28, 0x00, 0x08, 1, 2, 3, 4}));  // attribute overruns
  for (const auto& m : silent) sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);

  // STUN lets a receiver ignore unknown attribute types from 0x8000 up, so this well-formed one
  // must not prevent an answer.
  std::vector<uint8_t> with_attr = binding_request(kTxid, {0x80, 0x28, 0x00, 0x04, 1, 2, 3, 4});
  ASSERT_EQ(sendto(s, with_attr.data(), with_attr.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(with_attr.size()));
  uint8_t answer[256];
  pollfd p{s, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  ssize_t n = recv(s, answer, sizeof answer, 0);
  ASSERT_EQ(n, 32);
  EXPECT_EQ(memcmp(answer + 4, "\x21\x12\xA4\x42", 4), 0);
  EXPECT_EQ(memcmp(answer + 8, kTxid, 12), 0);
  uint32_t addr;
  uint16_t port;
  ASSERT_TRUE(mapped(answer, static_cast<size_t>(n), &addr, &port));
  EXPECT_EQ(addr, INADDR_LOOPBACK);
  EXPECT_EQ(port, ntohs(me.sin_port));
  // Nothing else came.
  EXPECT_EQ(poll(&p, 1, 300), 0);
  close(s);
  responder.stop();
  EXPECT_EQ(responder.port(), 0);
}

std::vector<uint8_t> from_hex(const char* hex) {
  std::vector<uint8_t> b;
  for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
    // Setting bit 0x20 folds upper case to lower: 'C' becomes 'c', then 12. Input is not
    // validated, and an odd last digit is dropped.
    auto nibble = [](char c) { return uint8_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
    b.push_back(uint8_t(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return b;
}

// A request of the older form (no magic cookie) as ICE agents send it for
// discovery, plain and with a CHANGE-REQUEST, and what of it gets nothing.
TEST(StunResponder, ARequestWithoutTheCookieGetsItsIdBackAndTheAddressInTheClear) {
  const std::vector<uint8_t> req = from_hex("0001000057904426" "30a7f2df172f4dbd4aa909af");
  std::vector<uint8_t> change = req;
  // The length must grow with the 8 bytes appended below, or the request would be refused like the
  // cut ones.
  change[3] = 8;
  for (uint8_t b : {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06}) change.push_back(b);
  for (const auto& m : {req, change}) {
    uint8_t out[64];
    size_t n = ice::stun_binding_answer(m.data(), m.size(), 0xc0a80102, 51234, out, sizeof out);
    ASSERT_EQ(n, 32u) << m.size();
    EXPECT_EQ(std::vector<uint8_t>(out, out + n),
              from_hex("0101000c57904426" "30a7f2df172f4dbd4aa909af" "00010008" "0001c822" "c0a80102"))
        << m.size();
  }
  // Each variant breaks the match between length field and size: 19 bytes, 21 with length 0, and
  // 27 with length 8.
  std::vector<uint8_t> truncated(req.begin(), req.end() - 1);
  std::vector<uint8_t> oversized = req;
  oversized.push_back(0);
  std::vector<uint8_t> cut_change = change;
  cut_change.pop_back();
  for (const auto& m : {truncated, oversized, cut_change}) {
    uint8_t out[64];
    EXPECT_EQ(ice::stun_binding_answer(m.data(), m.size(), 1, 1, out, sizeof out), 0u) << m.size();
  }
}

TEST(StunResponder, AnswerIsBuiltFromTheRequestAlone) {
  std::vector<uint8_t> req = binding_request(kTxid);
  uint8_t out[64];
  size_t n = ice::stun_binding_answer(req.data(), req.size(), 0x0a000005, 40000, out, sizeof out);
  ASSERT_EQ(n, 32u);
  uint32_t addr;
  uint16_t port;
  ASSERT_TRUE(mapped(out, n, &addr, &port));
  EXPECT_EQ(addr, 0x0a000005u);
  EXPECT_EQ(port, 40000);
  // One byte less than the answer needs yields 0, not a partial answer.
  EXPECT_EQ(ice::stun_binding_answer(req.data(), req.size(), 1, 1, out, 31), 0u);
}

}  // namespace
