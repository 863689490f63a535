// The core's RPC engine: a server half that parses request frames
// {op, args, id} and {end: id}, finds the method by name, runs its handler
// and writes the answers ({data, ack|sig|fin: id}, {data: {code, msg}, err:
// id}); and a client half that sends requests and routes the answers back
// to a callback. Core thread only, no locks.
//
// Tables are fixed: a server keeps up to RPC_SERVER_MAX_REQUESTS open
// requests (a full table answers error 63 "rpc-server request memory full"),
// a client up to RPC_CLIENT_MAX_ENTRIES open calls. Method entries are owned
// by whoever registers them and must outlive the server.
#pragma once

#include <cstddef>
#include <cstdint>

struct sorv_core_ctx;
struct rpc_server;
struct rpc_server_request;
struct rpc_client;
struct rpc_client_entry;

constexpr int RPC_OP_MAX = 48;
constexpr int RPC_SERVER_MAX_REQUESTS = 256;
constexpr int RPC_CLIENT_MAX_ENTRIES = 64;

typedef void (*rpc_handler)(rpc_server_request* req, const uint8_t* args, size_t args_len);
typedef void (*rpc_send_fn)(rpc_server_request* req, const uint8_t* bytes, size_t len, rpc_server* server);
typedef void (*rpc_acl_continue)(rpc_server_request* req, bool allowed);
typedef void (*rpc_acl_fn)(rpc_server_request* req, const char* op, const char* action, rpc_acl_continue cont);
typedef void (*rpc_end_fn)(rpc_server_request* req);

struct rpc_method_entry {
  const char* name;
  rpc_handler handler;
  rpc_method_entry* next;
  // Descriptions for people (the app API's `methods` lists them); may be null.
  const char* args = nullptr;
  const char* doc = nullptr;
};

struct rpc_server_request {
  rpc_server* server;
  char op[RPC_OP_MAX];
  const uint8_t* args;
  size_t args_len;
  int32_t id;
  int32_t number;
  void* data;
  void* caller;
  void* send_ctx;
  rpc_end_fn end_cb;
  rpc_server_request* next;
  uint8_t in_use;
  uint8_t has_op;
};

struct rpc_server {
  char name[17];
  rpc_method_entry* methods;
  int32_t request_counter;
  sorv_core_ctx* core;
  rpc_send_fn send;
  rpc_server_request* open;  // list, oldest first
  rpc_acl_fn acl;
  rpc_server_request pool[RPC_SERVER_MAX_REQUESTS];
};

// Server.
rpc_server* rpc_server_new(sorv_core_ctx* core, rpc_send_fn send);
void rpc_server_free(rpc_server* server);
void rpc_server_set_name(rpc_server* server, const char* name);
void rpc_server_set_acl(rpc_server* server, rpc_acl_fn acl);
void rpc_server_add_method(rpc_server* server, rpc_method_entry* entry);
void sorv_rpc_server_receive(rpc_server* server, void* data, void* caller, const uint8_t* frame, size_t len);
void rpc_server_send_ack(rpc_server_request* req, const uint8_t* payload, size_t len);
void rpc_server_send_sig(rpc_server_request* req, const uint8_t* payload, size_t len);
void sorv_rpc_server_error(rpc_server_request* req, int code, const char* msg);
void rpc_server_send(rpc_server_request* req);
void rpc_server_emit(rpc_server* server, const char* op, const uint8_t* payload, size_t len);
void rpc_server_delete_request(rpc_server_request* req);
// Finishes every open request whose caller is the given one.
void rpc_server_finish_caller(rpc_server* server, void* caller);
int rpc_server_open_count(const rpc_server* server);

// Client.
typedef void (*rpc_reply_fn)(rpc_client_entry* entry, void* connection, const uint8_t* frame, size_t len);
typedef int (*rpc_client_send_fn)(rpc_client* client, rpc_client_entry* entry, const uint8_t* bytes, size_t len);

struct rpc_client_entry {
  rpc_client* client;
  int32_t id;
  rpc_reply_fn cb;
  void* cb_ctx;
  rpc_client_entry* next;
  uint8_t err;
  uint8_t sig;
  uint8_t fin;
  uint8_t in_use;
};

struct rpc_client {
  const char* name;
  void* owner;
  int32_t next_id;
  rpc_client_entry* open;
  rpc_client_send_fn send;
  sorv_core_ctx* core;
  rpc_client_entry pool[RPC_CLIENT_MAX_ENTRIES];
};

void rpc_client_init(rpc_client* client, sorv_core_ctx* core, void* owner, rpc_client_send_fn send);
rpc_client_entry* rpc_client_request(rpc_client* client, const char* op, const uint8_t* args, size_t args_len,
                                     rpc_reply_fn cb, void* cb_ctx);
void rpc_client_receive(rpc_client* client, void* connection, const uint8_t* frame, size_t len);
void rpc_client_cancel_for(rpc_client* client, void* cb_ctx);
