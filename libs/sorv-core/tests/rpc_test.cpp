#include <gtest/gtest.h>

#include "rpc.h"
#include "test_util.h"

using sorvtest::Bytes;
using sorvtest::TestCore;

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
  receive(request(std::string(47, 'o'), 1));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(int_at(replies[0], "ack"), 1);

  receive(request(std::string(48, 'o'), 2));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(int_at(replies[1], "err"), 2);
  EXPECT_EQ(int_at(replies[1], "data.code"), 63);
  std::string msg;
  ASSERT_TRUE(sorvtest::find_text(replies[1], "data.msg", &msg));
  EXPECT_EQ(msg, "Op string is too long.");

  receive(request(std::string(49, 'o'), 3));
  EXPECT_EQ(replies.size(), 2u);
  EXPECT_TRUE(t.printed("rpc_server_receive: failed to read op string\n"));
  EXPECT_EQ(sorv_rpc_server_open_count(server), 0);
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
  EXPECT_EQ(held->id, 0);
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

  // Neither op nor end.
  receive(sorvtest::cbor_map([](sorv_cbor_writer& w) { sorv_cbor_writer_put_int(&w, "id", 1); }));
  EXPECT_TRUE(t.printed("rpc_server_receive: test-server (no op or end)\n"));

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

  int caller = 0;
  for (int i = 0; i < RPC_SERVER_MAX_REQUESTS; i++) receive(request("hold", 100 + i), &caller);
  EXPECT_EQ(sorv_rpc_server_open_count(server), RPC_SERVER_MAX_REQUESTS);
  replies.clear();
  receive(request("hold", 999));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(int_at(replies[0], "data.code"), 63);
  std::string msg;
  sorvtest::find_text(replies[0], "data.msg", &msg);
  EXPECT_EQ(msg, "rpc-server request memory full: test-server");

  sorv_rpc_server_finish_caller(server, &caller);
  EXPECT_EQ(sorv_rpc_server_open_count(server), 3);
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
