#include <gtest/gtest.h>

#include <functional>

#include "peer/rpc.h"
#include "test_util.h"

using sorvtest::Bytes;
using sorvtest::TestCore;
using sorvtest::WireId;

namespace {

// A server whose replies are collected, with one method "echo" that acks
// its args, "hold" that keeps the request open, and "later" that answers sig.
struct ServerFixture : ::testing::Test {
  TestCore t;
  sorv_rpc_server* server = nullptr;
  std::vector<Bytes> replies;
  sorv_rpc_server_request* held = nullptr;
  Bytes last_args;
  int handled = 0;
  sorv_rpc_method_entry echo{"echo", nullptr, nullptr};
  sorv_rpc_method_entry hold{"hold", nullptr, nullptr};
  sorv_rpc_method_entry op47{nullptr, nullptr, nullptr};
  std::string name47 = std::string(47, 'o');

  static ServerFixture* self;

  void SetUp() override {
    self = this;
    server = sorv_rpc_server_new(t.core, [](sorv_rpc_server_request*, const uint8_t* b, size_t n, sorv_rpc_server*) {
      self->replies.emplace_back(b, b + n);
    });
    sorv_rpc_server_set_name(server, "test-server");
    echo.handler = [](sorv_rpc_server_request* req, const uint8_t* args, size_t len) {
      self->handled++;
      self->last_args.assign(args, args + len);
      sorv_rpc_server_send_ack(req, args, len);
    };
    hold.handler = [](sorv_rpc_server_request* req, const uint8_t* args, size_t len) {
      self->handled++;
      self->last_args.assign(args, args + len);
      self->held = req;
    };
    op47.name = name47.c_str();
    op47.handler = echo.handler;
    sorv_rpc_server_add_method(server, &echo);
    sorv_rpc_server_add_method(server, &hold);
    sorv_rpc_server_add_method(server, &op47);
  }
  void TearDown() override { sorv_rpc_server_free(server); }

  void receive(const Bytes& frame, void* caller = nullptr) {
    sorv_rpc_server_receive(server, nullptr, caller, frame.data(), frame.size());
  }

  static Bytes request(const std::string& op, int id, bool with_args = true, bool with_id = true) {
    return sorvtest::cbor_map([&](sorv_cbor_writer& w) {
      sorv_cbor_writer_put_text(&w, "op", op.c_str());
      if (with_args) {
        sorv_cbor_writer_begin_array(&w, "args");
        sorv_cbor_writer_add_text(&w, "x");
        sorv_cbor_writer_end(&w);
      }
      if (with_id) sorv_cbor_writer_put_int(&w, "id", id);
    });
  }

  static int int_at(const Bytes& doc, const char* path) {
    sorv_cbor_reader r;
    CborValue v;
    int32_t x = -999;
    if (sorv_cbor_reader_find(&r, doc.data(), doc.size(), path, &v) != 0) return -999;
    sorv_cbor_value_get_int(&v, &x);
    return x;
  }
};
ServerFixture* ServerFixture::self = nullptr;

}  // namespace

TEST_F(ServerFixture, OpLengthLimits) {
  struct Case {
    size_t len;
    const char* answer;  // the reply's kind
    int code;            // for an error
  };
  // 47 bytes is looked up; from 48 bytes on the op is refused, and answered.
  const Case cases[] = {{47, "ack", 0}, {48, "err", 63}, {49, "err", 63}, {300, "err", 63}};
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    replies.clear();
    receive(request(std::string(c.len, 'o'), id));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(int_at(replies[0], c.answer), id);
    if (c.code) {
      EXPECT_EQ(int_at(replies[0], "data.code"), c.code);
      std::string msg;
      ASSERT_TRUE(sorvtest::find_text(replies[0], "data.msg", &msg));
      EXPECT_EQ(msg, "Op string is too long.");
    }
    EXPECT_EQ(sorv_rpc_server_open_count(server), 0);
    id++;
  }
}

TEST_F(ServerFixture, ArgsIdsAndEnd) {
  // No args: the handler sees the one-byte empty array.
  receive(request("echo", 5, /*with_args=*/false));
  EXPECT_EQ(last_args, (Bytes{0x80}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (Bytes{0xBF, 0x64, 'd', 'a', 't', 'a', 0x80, 0x63, 'a', 'c', 'k', 0x05, 0xFF}));

  // Args are passed as their encoded array.
  receive(request("echo", 6));
  EXPECT_EQ(last_args, (Bytes{0x9F, 0x61, 'x', 0xFF}));

  // No id: the ack is not written, a sig is.
  replies.clear();
  receive(request("hold", 0, true, /*with_id=*/false));
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(sorv_rpc_id_is_zero(held->id));
  sorv_rpc_server_send_sig(held, nullptr, 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(int_at(replies[0], "sig"), 0);
  sorv_rpc_server_send_ack(held, nullptr, 0);
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_EQ(sorv_rpc_server_open_count(server), 0);

  // {end} only ends the caller's own open request.
  int caller_a = 0, caller_b = 0;
  replies.clear();
  receive(request("hold", 9), &caller_a);
  Bytes end = sorvtest::cbor_map([](sorv_cbor_writer& w) { sorv_cbor_writer_put_int(&w, "end", 9); });
  receive(end, &caller_b);
  EXPECT_TRUE(replies.empty());
  receive(end, &caller_a);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(int_at(replies[0], "fin"), 9);
  EXPECT_EQ(sorv_rpc_server_open_count(server), 0);

  // Neither op nor end: logged, and the id that waits for an answer gets one.
  replies.clear();
  receive(sorvtest::cbor_map([](sorv_cbor_writer& w) { sorv_cbor_writer_put_int(&w, "id", 1); }));
  EXPECT_TRUE(t.printed("rpc_server_receive: test-server (no op or end)\n"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(int_at(replies[0], "err"), 1);
  EXPECT_EQ(int_at(replies[0], "data.code"), 8);

  // Negative ids are taken as they are.
  replies.clear();
  receive(request("echo", -4));
  EXPECT_EQ(int_at(replies[0], "ack"), -4);
}

TEST_F(ServerFixture, ErrorsAndPermission) {
  receive(request("nope", 3));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(int_at(replies[0], "data.code"), 8);
  std::string msg;
  sorvtest::find_text(replies[0], "data.msg", &msg);
  EXPECT_EQ(msg, "Command not found or permission denied.");

  sorv_rpc_server_set_acl(server, [](sorv_rpc_server_request* req, const char* op, const char* action, sorv_rpc_acl_continue cont) {
    EXPECT_STREQ(action, "call");
    cont(req, strcmp(op, "echo") != 0);
  });
  replies.clear();
  receive(request("echo", 4));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(int_at(replies[0], "data.code"), 200);
  receive(request("hold", 5));
  EXPECT_EQ(handled, 1);

  // An error message of 256 bytes writes nothing and keeps the request open.
  replies.clear();
  sorv_rpc_server_error(held, 500, std::string(256, 'm').c_str());
  EXPECT_TRUE(replies.empty());
  EXPECT_TRUE(t.printed("Error message too long in sorv_rpc_server_error\n"));
  EXPECT_EQ(sorv_rpc_server_open_count(server), 1);
  sorv_rpc_server_error(held, 500, std::string(255, 'm').c_str());
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_EQ(sorv_rpc_server_open_count(server), 0);
}

TEST_F(ServerFixture, EmitReachesOpenRequestsOfThatOpAndTableFullIsAnswered) {
  for (int i = 1; i <= 3; i++) receive(request("hold", i));
  receive(request("echo", 50));
  replies.clear();
  const uint8_t payload[] = {0x81, 0x61, 'z'};
  sorv_rpc_server_emit(server, "hold", payload, sizeof payload);
  EXPECT_EQ(replies.size(), 3u);
  EXPECT_EQ(sorv_rpc_server_open_count(server), 3);

  // Callers that each take their whole share fill the table (three places
  // are held above); one more is told the memory is full.
  int callers[4] = {};
  for (int& c : callers) {
    for (int i = 0; i < RPC_SERVER_MAX_PER_CALLER; i++) receive(request("hold", 100 + i), &c);
  }
  EXPECT_EQ(sorv_rpc_server_open_count(server), RPC_SERVER_MAX_REQUESTS);
  replies.clear();
  int fifth = 0;
  receive(request("hold", 999), &fifth);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(int_at(replies[0], "err"), 999);
  EXPECT_EQ(int_at(replies[0], "data.code"), 63);
  std::string msg;
  sorvtest::find_text(replies[0], "data.msg", &msg);
  EXPECT_EQ(msg, "rpc-server request memory full: test-server");

  for (int& c : callers) sorv_rpc_server_finish_caller(server, &c);
  EXPECT_EQ(sorv_rpc_server_open_count(server), 3);
}

// One caller that keeps opening requests reaches its own limit; every other
// caller is still served, and the first gets room again as its requests end.
TEST_F(ServerFixture, ACallerHoldsAtMostItsShareOfTheTable) {
  int greedy = 0, other = 0;
  for (int i = 1; i <= RPC_SERVER_MAX_PER_CALLER; i++) receive(request("hold", i), &greedy);
  EXPECT_EQ(sorv_rpc_server_open_count(server), RPC_SERVER_MAX_PER_CALLER);
  ASSERT_TRUE(replies.empty());

  for (int i = 0; i < 3 * RPC_SERVER_MAX_PER_CALLER; i++) receive(request("hold", 1000 + i), &greedy);
  ASSERT_EQ(replies.size(), static_cast<size_t>(3 * RPC_SERVER_MAX_PER_CALLER));
  EXPECT_EQ(int_at(replies[0], "err"), 1000);
  EXPECT_EQ(int_at(replies[0], "data.code"), 63);
  std::string msg;
  sorvtest::find_text(replies[0], "data.msg", &msg);
  EXPECT_EQ(msg, "rpc-server request limit reached: 64 open requests of this caller on test-server");
  EXPECT_EQ(sorv_rpc_server_open_count(server), RPC_SERVER_MAX_PER_CALLER);

  replies.clear();
  receive(request("echo", 7), &other);
  receive(request("hold", 8), &other);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(int_at(replies[0], "ack"), 7);
  EXPECT_EQ(sorv_rpc_server_open_count(server), RPC_SERVER_MAX_PER_CALLER + 1);

  replies.clear();
  receive(sorvtest::cbor_map([](sorv_cbor_writer& w) { sorv_cbor_writer_put_int(&w, "end", 5); }), &greedy);
  receive(request("echo", 2000), &greedy);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(int_at(replies[0], "fin"), 5);
  EXPECT_EQ(int_at(replies[1], "ack"), 2000);
}


// Every request with a readable id other than 0 is answered with that very
// id: a large one is not cut to 32 bits, and a request the server cannot
// take (an op too long, not text) is answered with an error instead of
// being dropped.
TEST_F(ServerFixture, EveryRequestWithAnIdIsAnsweredWithThatId) {
  auto text = [](const char* s) { return [s](CborEncoder* e) { cbor_encode_text_stringz(e, s); }; };
  const std::string long_op(49, 'o');
  struct Case {
    const char* name;
    std::function<void(CborEncoder*)> op;
    WireId id;
    const char* answer;
    int code;
  };
  const Case cases[] = {
      {"id 2^31", text("echo"), {1ull << 31, false}, "ack", 0},
      {"id 2^32+5", text("echo"), {(1ull << 32) + 5, false}, "ack", 0},
      {"id 2^63", text("echo"), {1ull << 63, false}, "ack", 0},
      {"id 2^64-1", text("echo"), {UINT64_MAX, false}, "ack", 0},
      {"id -2^31-1", text("echo"), {1ull << 31, true}, "ack", 0},
      {"id -2^64", text("echo"), {UINT64_MAX, true}, "ack", 0},
      {"unknown op, large id", text("nope"), {1ull << 40, false}, "err", 8},
      {"op of 49 bytes", [&](CborEncoder* e) { cbor_encode_text_stringz(e, long_op.c_str()); }, {7, false}, "err", 63},
      {"op as bytes", [](CborEncoder* e) { cbor_encode_byte_string(e, reinterpret_cast<const uint8_t*>("echo"), 4); },
       {9, false}, "err", 8},
      {"op tagged", [](CborEncoder* e) { cbor_encode_tag(e, 0); cbor_encode_text_stringz(e, "echo"); },
       {10, false}, "err", 8},
      {"op an integer", [](CborEncoder* e) { cbor_encode_int(e, 5); }, {11, false}, "err", 8},
      {"op null, id 2^63", [](CborEncoder* e) { cbor_encode_null(e); }, {1ull << 63, false}, "err", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replies.clear();
    receive(sorvtest::request_with_op(c.op, &c.id));
    ASSERT_EQ(replies.size(), 1u);
    WireId got{};
    ASSERT_TRUE(sorvtest::wire_id_at(replies[0], c.answer, &got));
    EXPECT_TRUE(got == c.id) << got.magnitude << (got.negative ? " (negative)" : "");
    if (c.code) {
      EXPECT_EQ(int_at(replies[0], "data.code"), c.code);
    }
    EXPECT_EQ(sorv_rpc_server_open_count(server), 0);
  }

  // Id 0, or an id that is not an integer, asks for no answer: a bad op
  // then gets none either, and an ack is not written.
  const WireId zero{0, false};
  replies.clear();
  receive(sorvtest::request_with_op([](CborEncoder* e) { cbor_encode_byte_string(e, reinterpret_cast<const uint8_t*>("x"), 1); }, &zero));
  receive(sorvtest::request_with_op(text("echo"), &zero));
  receive(sorvtest::request_with_op(text("echo"), nullptr));
  EXPECT_TRUE(replies.empty());

  // {end} with a large id ends the request of exactly that id.
  const WireId big{(1ull << 32) + 5, false};
  receive(sorvtest::request_with_op(text("hold"), &big));
  ASSERT_NE(held, nullptr);
  uint8_t buf[32];
  CborEncoder root, map;
  cbor_encoder_init(&root, buf, sizeof buf, 0);
  cbor_encoder_create_map(&root, &map, 1);
  cbor_encode_text_stringz(&map, "end");
  const WireId truncated{5, false};
  sorvtest::encode_wire_id(&map, truncated);
  cbor_encoder_close_container(&root, &map);
  Bytes end_truncated(buf, buf + cbor_encoder_get_buffer_size(&root, buf));
  receive(end_truncated);
  EXPECT_TRUE(replies.empty());
  cbor_encoder_init(&root, buf, sizeof buf, 0);
  cbor_encoder_create_map(&root, &map, 1);
  cbor_encode_text_stringz(&map, "end");
  sorvtest::encode_wire_id(&map, big);
  cbor_encoder_close_container(&root, &map);
  receive(Bytes(buf, buf + cbor_encoder_get_buffer_size(&root, buf)));
  ASSERT_EQ(replies.size(), 1u);
  WireId got{};
  ASSERT_TRUE(sorvtest::wire_id_at(replies[0], "fin", &got));
  EXPECT_TRUE(got == big);
  EXPECT_EQ(sorv_rpc_server_open_count(server), 0);
}

namespace {

struct ClientFixture : ::testing::Test {
  TestCore t;
  sorv_rpc_client client{};
  std::vector<Bytes> sent;
  std::vector<std::string> calls;
  static ClientFixture* self;

  void SetUp() override {
    self = this;
    sorv_rpc_client_init(&client, t.core, nullptr, [](sorv_rpc_client*, sorv_rpc_client_entry*, const uint8_t* b, size_t n) {
      self->sent.emplace_back(b, b + n);
      return 0;
    });
    client.name = "peer";
  }
  static void on_reply(sorv_rpc_client_entry* e, void*, const uint8_t*, size_t) {
    self->calls.push_back(std::to_string(e->id) + (e->err ? "e" : "") + (e->sig ? "s" : "") + (e->fin ? "f" : ""));
  }
  void reply(const char* kind, int id) {
    Bytes f = sorvtest::cbor_map([&](sorv_cbor_writer& w) { sorv_cbor_writer_put_int(&w, kind, id); });
    sorv_rpc_client_receive(&client, nullptr, f.data(), f.size());
  }
};
ClientFixture* ClientFixture::self = nullptr;

}  // namespace

TEST_F(ClientFixture, IdsRoutingAndRefusals) {
  for (int i = 1; i <= 3; i++) {
    sorv_rpc_client_entry* e = sorv_rpc_client_request(&client, "peers", nullptr, 0, on_reply, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->id, i);
  }
  std::string op;
  ASSERT_TRUE(sorvtest::find_text(sent[0], "op", &op));
  EXPECT_EQ(op, "peers");
  sorv_cbor_reader r;
  CborValue v;
  ASSERT_EQ(sorv_cbor_reader_find(&r, sent[0].data(), sent[0].size(), "args", &v), 0);
  EXPECT_EQ(sorv_cbor_value_type(&v), CborArrayType);

  client.next_id = 0;  // a wrapped counter
  sorv_rpc_client_entry* e = sorv_rpc_client_request(&client, "x", nullptr, 0, on_reply, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, 1);
  EXPECT_EQ(client.next_id, 2);

  reply("sig", 2);
  reply("sig", 2);
  reply("ack", 2);
  reply("err", 3);
  reply("fin", 3);  // already gone: quiet
  reply("ack", 77);
  EXPECT_EQ(calls, (std::vector<std::string>{"2s", "2s", "2", "3e"}));
  EXPECT_TRUE(t.printed("No RPC entry for id 77 peer\n"));
  EXPECT_FALSE(t.printed("No RPC entry for id 3"));

  Bytes none = sorvtest::cbor_map([](sorv_cbor_writer& w) { sorv_cbor_writer_put_int(&w, "id", 1); });
  sorv_rpc_client_receive(&client, nullptr, none.data(), none.size());
  EXPECT_TRUE(t.printed("RPC error: no ack, sig, err or fin\n"));

  int ctx = 0;
  sorv_rpc_client_request(&client, "y", nullptr, 0, on_reply, &ctx);
  sorv_rpc_client_cancel_for(&client, &ctx);
  reply("ack", 2);  // id 2 was y's; cancelled, so no callback
  EXPECT_EQ(calls.size(), 4u);

  EXPECT_EQ(sorv_rpc_client_request(&client, "x", nullptr, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(sorv_rpc_client_request(&client, nullptr, nullptr, 0, on_reply, nullptr), nullptr);
  client.send = nullptr;
  EXPECT_EQ(sorv_rpc_client_request(&client, "x", nullptr, 0, on_reply, nullptr), nullptr);
  EXPECT_TRUE(t.printed("rpc_client_request: cb == NULL\n"));
  EXPECT_TRUE(t.printed("rpc_client_request: op == NULL\n"));
  EXPECT_TRUE(t.printed("rpc_client_request: client->send == NULL\n"));
}

// A request the transport refuses fails at once and leaves no entry: before,
// it was handed back as sent and its entry waited for an answer that could
// not come, until the table was full and every request failed.
TEST_F(ClientFixture, ARequestTheTransportRefusesFailsAndLeavesNoEntry) {
  client.send = [](sorv_rpc_client*, sorv_rpc_client_entry*, const uint8_t*, size_t) { return -1; };
  for (int i = 0; i <= RPC_CLIENT_MAX_ENTRIES; i++)
    ASSERT_EQ(sorv_rpc_client_request(&client, "peers", nullptr, 0, on_reply, nullptr), nullptr) << i;
  EXPECT_EQ(client.open, nullptr);
  EXPECT_FALSE(t.printed("malloc fail"));

  client.send = [](sorv_rpc_client*, sorv_rpc_client_entry*, const uint8_t* b, size_t n) {
    self->sent.emplace_back(b, b + n);
    return 0;
  };
  sorv_rpc_client_entry* e = sorv_rpc_client_request(&client, "peers", nullptr, 0, on_reply, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(client.open, e);
  EXPECT_EQ(e->next, nullptr);
  reply("ack", e->id);
  EXPECT_EQ(calls.size(), 1u);
}

// A request whose first value is a tagged "op" text: the request is still
// the "echo" it names, not an op called "op".
TEST(RpcDispatch, RequestWithATaggedValueReachesItsMethod) {
  sorvtest::TestCore t;
  static std::vector<Bytes> replies;
  static int handled;
  replies.clear();
  handled = 0;
  sorv_rpc_server* server = sorv_rpc_server_new(t.core, [](sorv_rpc_server_request*, const uint8_t* b, size_t n, sorv_rpc_server*) {
    replies.emplace_back(b, b + n);
  });
  sorv_rpc_method_entry echo{"echo", nullptr, nullptr};
  echo.handler = [](sorv_rpc_server_request* req, const uint8_t* args, size_t len) {
    handled++;
    sorv_rpc_server_send_ack(req, args, len);
  };
  sorv_rpc_server_add_method(server, &echo);

  // {"note": 1("op"), "op": "echo", "id": 7}
  const Bytes req = {0xA3, 0x64, 'n', 'o', 't', 'e', 0xC1, 0x62, 'o', 'p', 0x62, 'o', 'p',
                     0x64, 'e', 'c', 'h', 'o', 0x62, 'i', 'd', 0x07};
  sorv_rpc_server_receive(server, nullptr, nullptr, req.data(), req.size());
  EXPECT_EQ(handled, 1) << t.out;
  ASSERT_EQ(replies.size(), 1u) << t.out;
  std::string err;
  EXPECT_FALSE(sorvtest::find_text(replies[0], "data.msg", &err)) << err;
  sorv_rpc_server_free(server);
}
