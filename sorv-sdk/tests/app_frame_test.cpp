/*
 * Tests the framing between app and core, mostly over a real socket pair: one end writes or sends
 * raw bytes, the other reads frames or drains what arrived. A frame is a version byte 0x20, a
 * four-byte big-endian payload length and one CBOR item. The cases cover exact bytes, split
 * arrival, refusals, the size and depth limits, a vanished peer, concurrent writers and a swapped
 * socket. The last test feeds random payloads through the reader into an RpcServer and an
 * RpcClient.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <thread>
#include <vector>

#include "sorv-sdk/app_frame.hpp"
#include "sorv-testing/frames.hpp"

namespace sdk {
namespace {

using namespace sorv_test;

// Two connected stream sockets, each owned by its UniqueFd. A test resets an end to simulate that
// side closing, or moves it into a writer, after which the pair no longer owns it.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    app.reset(fds[0]);
    core.reset(fds[1]);
  }
  // Everything the core end can read right now.
  base::Bytes drain_core() {
    base::Bytes out;
    uint8_t buf[65536];
    for (;;) {
      // MSG_DONTWAIT makes an empty socket return an error instead of blocking, so a test can also
      // assert that nothing was sent.
      ssize_t n = ::recv(core.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  void core_sends(const base::Bytes& bytes) { ASSERT_TRUE(send_all(core.get(), bytes).ok()); }
  UniqueFd app;
  UniqueFd core;
};

TEST(AppFrame, WrittenBytesAreExact) {
  SocketPair link;
  ASSERT_TRUE(write_preamble(link.app.get()).ok());
  ASSERT_TRUE(write_frame(link.app.get(), M({{"ready", CborValue::boolean(true)}})).ok());
  // S . * | 0x20, length 8 | {"ready": true}
  EXPECT_EQ(base::to_hex(link.drain_core()), "532e2a2000000008a165726561647"
                                             "9f5");
}

TEST(AppFrame, RoundTripThroughTheSocket) {
  SocketPair link;
  CborValue frame = M({{"op", T("identity.list")}, {"args", A({CborValue::bytes(base::Bytes(1000, 7))})}, {"id", U(1)}});
  ASSERT_TRUE(write_frame(link.core.get(), frame).ok());
  auto got = read_frame(link.app.get());
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(wire(*got), wire(frame));
}

TEST(AppFrame, FramesArrivingByteByByteReadTheSame) {
  SocketPair link;
  CborValue first = M({{"hello", M({{"nonce", CborValue::bytes(base::Bytes(32, 5))}})}});
  CborValue second = M({{"type", T("signal")}, {"signal", T("ready")}});
  base::Bytes bytes = encode_app_frame(first).value();
  base::Bytes more = encode_app_frame(second).value();
  // Both frames go out as one run of bytes, so the first read must stop exactly at its frame's end
  // or the second would start in the wrong place.
  bytes.insert(bytes.end(), more.begin(), more.end());
  // Single-byte sends force the reader to gather both the header and the payload over many partial
  // reads.
  std::thread trickle([&] {
    for (uint8_t b : bytes) {
      ASSERT_TRUE(send_all(link.core.get(), base::ByteView(&b, 1)).ok());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto a = read_frame(link.app.get());
  auto b = read_frame(link.app.get());
  trickle.join();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(wire(*a), wire(first));
  EXPECT_EQ(wire(*b), wire(second));
}

TEST(AppFrame, ReaderRefusalTable) {
  // Writes the length high byte first: 4194305 is 0x00400001 and becomes 00 40 00 01.
  auto header = [](uint8_t version, uint32_t length) {
    return base::Bytes{version, uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
  };
  auto with_payload = [](base::Bytes h, base::Bytes p) {
    h.insert(h.end(), p.begin(), p.end());
    return h;
  };
  struct Case {
    const char* name;
    base::Bytes input;  // then the core end closes
    // Compared as a prefix only, so "cbor decode: " accepts whatever detail the decoder adds.
    std::string expected;
  };
  std::vector<Case> cases = {
      {"version 0x23", with_payload(header(0x23, 1), {0xf6}), "unexpected frame version 0x23"},
      {"version 0x00", header(0x00, 0), "unexpected frame version 0x00"},
      {"one byte over 4 MiB", header(0x20, 4194305), "frame too large (4194305 bytes)"},
      {"largest length field", header(0x20, 0xffffffff), "frame too large (4294967295 bytes)"},
      {"header cut short", {0x20, 0x00}, "io: failed to fill whole buffer"},
      {"nothing at all", {}, "io: failed to fill whole buffer"},
      {"payload cut short", with_payload(header(0x20, 4), {0xa0}), "io: failed to fill whole buffer"},
      {"empty payload", header(0x20, 0), "cbor decode: "},
      {"not CBOR", with_payload(header(0x20, 1), {0xff}), "cbor decode: "},
      {"one byte after the item", with_payload(header(0x20, 2), {0xf6, 0x00}), "cbor decode: trailing bytes after item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair link;
    link.core_sends(c.input);
    // Closing the sending end turns a short input into an end of stream; with it open,
    // read_frame() would wait for the remaining bytes.
    link.core.reset();
    auto got = read_frame(link.app.get());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display().substr(0, c.expected.size()), c.expected);
  }
}

TEST(AppFrame, NestingBeyond256LevelsIsRefused) {
  // Each 0x81 opens an array of one element, and the final 0x00 is the integer inside the
  // innermost one. The accepted sample has 255 arrays; exactly 256 is not tried.
  base::Bytes deep(257, 0x81);  // 257 nested one-element arrays
  deep.push_back(0x00);
  base::Bytes ok_depth(255, 0x81);
  ok_depth.push_back(0x00);
  for (auto [payload, accepted] : {std::pair{deep, false}, std::pair{ok_depth, true}}) {
    SocketPair link;
    // The deep payload is 258 bytes, so its length ends in 01 02; the shallower one is 256 bytes
    // and ends in 01 00.
    base::Bytes bytes{0x20, 0, 0, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    link.core_sends(bytes);
    auto got = read_frame(link.app.get());
    EXPECT_EQ(got.ok(), accepted);
    if (!got.ok()) {
      EXPECT_EQ(got.error().kind, ClientError::Kind::CborDecode);
    }
  }
}

TEST(AppFrame, FramesUpTo4MiBPassAndLargerOnesAreRefusedBeforeSending) {
  // A byte string of n bytes encodes as 5 header bytes + n.
  const size_t limit_payload = kMaxAppFramePayload - 5;
  {
    SocketPair link;
    // The frame can be larger than the socket buffers, so something must read while write_frame()
    // is sending, or the write could block for good.
    std::thread reader([&] {
      auto got = read_frame(link.core.get());
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(got->as_bytes()->size(), limit_payload);
    });
    EXPECT_TRUE(write_frame(link.app.get(), CborValue::bytes(base::Bytes(limit_payload, 1))).ok());
    reader.join();
  }
  SocketPair link;
  auto too_big = write_frame(link.app.get(), CborValue::bytes(base::Bytes(limit_payload + 1, 1)));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().display(), "frame too large (4194305 bytes)");
  // Not even a header may have gone out, since the peer would then wait for a payload that never
  // comes.
  EXPECT_TRUE(link.drain_core().empty());

  // The same refusal is checked through the writer object, which now owns the app end; the core
  // end stays with the pair for draining.
  auto writer = std::make_shared<SocketFrameWriter>(std::move(link.app));
  auto through_writer = writer->write(CborValue::bytes(base::Bytes(limit_payload + 1, 1)));
  ASSERT_FALSE(through_writer.ok());
  EXPECT_EQ(through_writer.error().kind, ClientError::Kind::FrameTooLarge);
  EXPECT_TRUE(link.drain_core().empty());
}

TEST(AppFrame, WritingToAGonePeerIsAnErrorNotASignal) {
  SocketPair link;
  link.core.reset();
  auto r = write_frame(link.app.get(), M({{"ready", CborValue::boolean(true)}}));
  ASSERT_FALSE(r.ok());
  // The expected text carries the platform's EPIPE number, 32 on Linux.
  EXPECT_EQ(r.error().display(), "io: Broken pipe (os error 32)");

  // A pipe is no socket: the fallback path must not die of SIGPIPE either.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  // With the read end closed, a write to the pipe fails with EPIPE, and by default the kernel also
  // raises SIGPIPE, which would end the test process.
  auto piped = write_frame(p[1], M({{"ready", CborValue::boolean(true)}}));
  ::close(p[1]);
  ASSERT_FALSE(piped.ok());
  EXPECT_EQ(piped.error().display(), "io: Broken pipe (os error 32)");
}

TEST(AppFrame, ConcurrentWritersNeverInterleave) {
  SocketPair link;
  auto writer = std::make_shared<SocketFrameWriter>(std::move(link.app));
  FrameWriter write = writer->frame_writer();
  constexpr int kThreads = 4, kFrames = 200;
  // The reader runs alongside the writers because 800 frames of over 3000 bytes each come to more
  // than 2.4 MB, which the socket may not buffer.
  std::thread reader([&] {
    std::vector<int> seen(kThreads, 0);
    for (int i = 0; i < kThreads * kFrames; ++i) {
      auto got = read_frame(link.core.get());
      ASSERT_TRUE(got.ok()) << got.error().display();
      auto t = got->get("t")->as_u64();
      auto n = got->get("n")->as_u64();
      // Frames of different threads may arrive in any order, but each thread's own numbers must
      // count up from 0 without a gap. Mixed bytes would show up here, in the pad size or as a
      // failed read.
      ASSERT_EQ(*n, static_cast<uint64_t>(seen[*t]++));  // in order per writer
      ASSERT_EQ(got->get("pad")->as_bytes()->size(), 3000u);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < kFrames; ++n) {
        ASSERT_TRUE((*write)(M({{"t", U(t)}, {"n", U(n)}, {"pad", CborValue::bytes(base::Bytes(3000, 9))}})).ok());
      }
    });
  }
  for (auto& w : writers) w.join();
  reader.join();
}

TEST(AppFrame, ReplacedSocketTakesLaterFrames) {
  SocketPair first, second;
  auto writer = std::make_shared<SocketFrameWriter>(std::move(first.app));
  ASSERT_TRUE(writer->write(U(1)).ok());
  writer->replace_socket(std::move(second.app));
  ASSERT_TRUE(writer->write(U(2)).ok());
  // Version 20, length 00000001, then the one-byte CBOR integer 01.
  EXPECT_EQ(base::to_hex(first.drain_core()), "200000000101");
  EXPECT_EQ(base::to_hex(second.drain_core()), "200000000102");
  // The old socket was closed: its peer sees the end of the stream.
  uint8_t b;
  // A result of 0 means end of stream, while a socket still open would give -1. This relies on the
  // drain above: leftover bytes would be returned first.
  EXPECT_EQ(::recv(first.core.get(), &b, 1, MSG_DONTWAIT), 0);
}

TEST(AppFrame, LoginFieldHelpers) {
  CborValue m = M({{"pubkey", CborValue::bytes(base::Bytes(32, 1))},
                   {"short", CborValue::bytes(base::Bytes(31, 1))},
                   {"text", T("abc")},
                   {"sig", CborValue::bytes(base::Bytes(64, 2))}});
  struct Case {
    const char* key;
    std::string error;  // empty: found
  };
  // Wrong length, wrong type and a missing key share one message, so a caller cannot tell them
  // apart by the text.
  for (const auto& c : std::vector<Case>{{"pubkey", ""},
                                         {"short", "`short` missing or not 32 bytes"},
                                         {"text", "`text` missing or not 32 bytes"},
                                         {"nonce", "`nonce` missing or not 32 bytes"}}) {
    auto r = frame_bytes32(m, c.key);
    EXPECT_EQ(r.ok() ? std::string() : r.error().text, c.error) << c.key;
  }
  EXPECT_TRUE(frame_sig64(m).ok());
  EXPECT_EQ(frame_sig64(M({{"sig", CborValue::bytes(base::Bytes(63, 2))}})).error().text,
            "`sig` missing or not 64 bytes");
  EXPECT_EQ(frame_bytes32(T("not a map"), "pubkey").error().text, "`pubkey` missing or not 32 bytes");
}

}  // namespace
}  // namespace sdk

namespace sdk {
namespace {

// Outside input of every shape: nothing may crash, hang or leak, whatever
// the core sends.
TEST(AppFrame, RandomInputNeverBreaksReaderServerOrClient) {
  // The fixed seed produces the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  RpcServer server;
  server.register_method("x", [](MethodCall, Reply reply) { std::move(reply).ack(CborValue()); });
  uint64_t session = server.open_session();
  RecordingSink sink;
  RpcClient client(make_frame_writer([](const CborValue&) { return ClientStatus(); }));
  for (int round = 0; round < 300; ++round) {
    // At most 39 bytes, so the length fits the last header byte and the other three stay zero.
    base::Bytes payload(rng() % 40);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    // On even rounds the first byte becomes a0 to a3, the head of a map with 0 to 3 pairs, so more
    // inputs get past decoding to the code behind it.
    if (!payload.empty() && round % 2 == 0) payload[0] = static_cast<uint8_t>(0xa0 | (rng() % 4));  // mostly maps
    base::Bytes bytes{0x20, 0, 0, 0, static_cast<uint8_t>(payload.size())};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    SocketPair link;
    link.core_sends(bytes);
    link.core.reset();
    auto got = read_frame(link.app.get());
    // Most of the random payloads may be refused here; only values that decode go on to the server
    // and the client.
    if (!got.ok()) continue;
    server.handle(*got, sink.sink(), nullptr, session);
    client.dispatch_reply(*got);
  }
  // No result is compared: the test passes by getting through all 300 rounds.
  SUCCEED();
}

}  // namespace
}  // namespace sdk
