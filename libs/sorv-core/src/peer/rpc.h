// The core's RPC engine: a server half that parses request frames
// {op, args, id} and {end: id}, finds the method by name, runs its handler
// and writes the answers ({data, ack|sig|fin: id}, {data: {code, msg}, err:
// id}); and a client half that sends requests and routes the answers back
// to a callback. Core thread only, no locks.
//
// Tables are fixed: a server keeps up to RPC_SERVER_MAX_REQUESTS open
// requests (a full table answers error 63 "rpc-server request memory full"),
// of which one caller (an app, a peer connection) holds at most
// RPC_SERVER_MAX_PER_CALLER, so a caller that keeps opening requests is
// answered 63 itself instead of filling the table for everyone. A client
// keeps up to RPC_CLIENT_MAX_ENTRIES open calls. Method entries are owned by
// whoever registers them and must outlive the server.
//
// Every request whose id can be read and is not 0 gets an answer carrying
// that id exactly as sent (an error where the request itself is bad), so a
// caller never waits on a request the server dropped.
#pragma once

#include <cbor.h>

#include <cstddef>
#include <cstdint>

#include "cbor_read.h"

struct sorv_core_ctx;
struct sorv_rpc_server;
struct sorv_rpc_server_request;
struct sorv_rpc_client;
struct sorv_rpc_client_entry;

constexpr int RPC_OP_MAX = 48;
constexpr int RPC_SERVER_MAX_REQUESTS = 256;
constexpr int RPC_SERVER_MAX_PER_CALLER = RPC_SERVER_MAX_REQUESTS / 4;
constexpr int RPC_CLIENT_MAX_ENTRIES = 64;

typedef void (*sorv_rpc_handler)(sorv_rpc_server_request* req, const uint8_t* args, size_t args_len);
typedef void (*sorv_rpc_send_fn)(sorv_rpc_server_request* req, const uint8_t* bytes, size_t len, sorv_rpc_server* server);
typedef void (*sorv_rpc_acl_continue)(sorv_rpc_server_request* req, bool allowed);
typedef void (*sorv_rpc_acl_fn)(sorv_rpc_server_request* req, const char* op, const char* action, sorv_rpc_acl_continue cont);
typedef void (*sorv_rpc_end_fn)(sorv_rpc_server_request* req);

struct sorv_rpc_method_entry {
  const char* name;
  sorv_rpc_handler handler;
  sorv_rpc_method_entry* next;
  // Descriptions for people (the app API's `methods` lists them); may be null.
  const char* args = nullptr;
  const char* doc = nullptr;
  // Whatever the registering module keeps with the method; the handler
  // reaches it through its request's `method`.
  const void* ctx = nullptr;
};

// A request id as the caller wrote it: any CBOR integer, the full 64-bit
// range of either sign, so the answer matches the request it was made for.
// The value is `magnitude`, or -1 - `magnitude` when `negative`. Id 0 asks
// for no ack.
struct sorv_rpc_id {
  uint64_t magnitude;
  uint8_t negative;
};
inline bool sorv_rpc_id_is_zero(const sorv_rpc_id& id) { return id.magnitude == 0 && !id.negative; }
inline bool sorv_rpc_id_equal(const sorv_rpc_id& a, const sorv_rpc_id& b) {
  return a.magnitude == b.magnitude && a.negative == b.negative;
}

struct sorv_rpc_server_request {
  sorv_rpc_server* server;
  char op[RPC_OP_MAX];
  const uint8_t* args;
  size_t args_len;
  sorv_rpc_id id;
  int32_t number;
  void* data;
  void* caller;
  void* send_ctx;
  sorv_rpc_end_fn end_cb;
  const sorv_rpc_method_entry* method;  // the method being run, set before its handler
  sorv_rpc_server_request* next;
  uint8_t in_use;
  uint8_t has_op;
};

struct sorv_rpc_server {
  char name[17];
  sorv_rpc_method_entry* methods;
  int32_t request_counter;
  sorv_core_ctx* core;
  sorv_rpc_send_fn send;
  sorv_rpc_server_request* open;  // list, oldest first
  sorv_rpc_acl_fn acl;
  sorv_rpc_server_request pool[RPC_SERVER_MAX_REQUESTS];
};

// Server.
sorv_rpc_server* sorv_rpc_server_new(sorv_core_ctx* core, sorv_rpc_send_fn send);
void sorv_rpc_server_free(sorv_rpc_server* server);
void sorv_rpc_server_set_name(sorv_rpc_server* server, const char* name);
void sorv_rpc_server_set_acl(sorv_rpc_server* server, sorv_rpc_acl_fn acl);
void sorv_rpc_server_add_method(sorv_rpc_server* server, sorv_rpc_method_entry* entry);
void sorv_rpc_server_receive(sorv_rpc_server* server, void* data, void* caller, const uint8_t* frame, size_t len);
void sorv_rpc_server_send_ack(sorv_rpc_server_request* req, const uint8_t* payload, size_t len);
void sorv_rpc_server_send_sig(sorv_rpc_server_request* req, const uint8_t* payload, size_t len);
void sorv_rpc_server_error(sorv_rpc_server_request* req, int code, const char* msg);
void sorv_rpc_server_send(sorv_rpc_server_request* req);
void sorv_rpc_server_emit(sorv_rpc_server* server, const char* op, const uint8_t* payload, size_t len);
void sorv_rpc_server_delete_request(sorv_rpc_server_request* req);
// Finishes every open request whose caller is the given one.
void sorv_rpc_server_finish_caller(sorv_rpc_server* server, void* caller);
int sorv_rpc_server_open_count(const sorv_rpc_server* server);

// Client.
typedef void (*sorv_rpc_reply_fn)(sorv_rpc_client_entry* entry, void* connection, const uint8_t* frame, size_t len);
typedef int (*sorv_rpc_client_send_fn)(sorv_rpc_client* client, sorv_rpc_client_entry* entry, const uint8_t* bytes, size_t len);

struct sorv_rpc_client_entry {
  sorv_rpc_client* client;
  int32_t id;
  sorv_rpc_reply_fn cb;
  void* cb_ctx;
  sorv_rpc_client_entry* next;
  uint8_t err;
  uint8_t sig;
  uint8_t fin;
  uint8_t in_use;
};

struct sorv_rpc_client {
  const char* name;
  void* owner;
  int32_t next_id;
  sorv_rpc_client_entry* open;
  sorv_rpc_client_send_fn send;
  sorv_core_ctx* core;
  sorv_rpc_client_entry pool[RPC_CLIENT_MAX_ENTRIES];
};

void sorv_rpc_client_init(sorv_rpc_client* client, sorv_core_ctx* core, void* owner, sorv_rpc_client_send_fn send);
sorv_rpc_client_entry* sorv_rpc_client_request(sorv_rpc_client* client, const char* op, const uint8_t* args, size_t args_len,
                                     sorv_rpc_reply_fn cb, void* cb_ctx);
void sorv_rpc_client_receive(sorv_rpc_client* client, void* connection, const uint8_t* frame, size_t len);
void sorv_rpc_client_cancel_for(sorv_rpc_client* client, void* cb_ctx);

// What a method's handler reads of its request: the core that serves it,
// and the "args" array (the app API's methods and those of core-to-core
// RPC alike).
inline sorv_core_ctx* sorv_api_core_of(sorv_rpc_server_request* req) { return req->server->core; }

constexpr int SORV_API_MAX_ARGS = 8;

// The "args" array of a request, element i is argument i. Empty until
// parsed: methods that read no arguments never parse them.
struct sorv_api_args {
  CborParser parser;
  CborValue root;
  CborValue v[SORV_API_MAX_ARGS];
  int count = 0;

  sorv_api_args() = default;
  sorv_api_args(const uint8_t* args, size_t len) { parse(args, len); }
  void parse(const uint8_t* args, size_t len) {
    CborValue it;
    if (!sorv_rd_root(&parser, &root, args, len) || !cbor_value_is_array(&root) || !sorv_rd_enter(&root, &it)) return;
    while (!sorv_rd_at_end(&it) && count < SORV_API_MAX_ARGS) {
      v[count++] = it;
      if (!sorv_rd_next(&it)) break;
    }
  }
  const CborValue* at(int i) const { return i < count ? &v[i] : nullptr; }
  bool bytes(int i, const uint8_t** p, size_t* n) const { return at(i) && sorv_rd_bytes(at(i), p, n); }
  bool is_bytes(int i) const { return at(i) && cbor_value_is_byte_string(at(i)); }
  bool id32(int i, uint8_t out[32]) const { return at(i) && sorv_rd_bytes_n(at(i), out, 32); }
  bool text(int i, const char** p, size_t* n) const { return at(i) && sorv_rd_text(at(i), p, n); }
  bool is_text(int i) const { return at(i) && cbor_value_is_text_string(at(i)); }
  bool is_map(int i) const { return at(i) && cbor_value_is_map(at(i)); }
  bool boolean(int i, bool* out) const { return at(i) && sorv_rd_boolean(at(i), out); }
  bool integer(int i, int64_t* out) const { return at(i) && sorv_rd_integer(at(i), out); }
};
