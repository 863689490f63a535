// Core-to-core RPC on peer connections and the service notices it feeds
// (peer_c2c.cpp). Core thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct sorv_core_ctx;
struct sorv_connection;
struct sorv_service_entry;
struct sorv_rpc_client;
struct sorv_rpc_server_request;

// An RPC request or answer carried in one {req}/{res} frame.
constexpr size_t SORV_C2C_MAX_MESSAGE = 16352;
// RPC messages waiting behind a pending frame, per connection.
constexpr int SORV_C2C_QUEUE = 64;
// Open requests one connection may hold on "core-to-core".
constexpr int SORV_C2C_MAX_OPEN = 8;

void sorv_c2c_init_impl(sorv_core_ctx* core);
// Every new connection's RPC client sends through its connection.
void sorv_c2c_install_client(sorv_connection* c);
// 0 handed on (sent or queued), -1 refused (logged).
int sorv_core_rpc_client_send(sorv_rpc_client* client, const uint8_t* bytes, size_t len);
void sorv_core_connection_send(sorv_rpc_server_request* req, const uint8_t* bytes, size_t len);
// Sends queued messages while the transport takes them; true when nothing
// waits any more.
bool sorv_c2c_drain(sorv_core_ctx* core, sorv_connection* c);
int sorv_c2c_queued(const sorv_connection* c);
void sorv_c2c_release(sorv_connection* c);
void sorv_core_c2c_receive(sorv_core_ctx* core, sorv_connection* c, const uint8_t* bytes, size_t len);
void sorv_core_c2c_response(sorv_core_ctx* core, sorv_connection* c, const uint8_t* bytes, size_t len);
void sorv_core_send_peers_rpc_req_impl(sorv_core_ctx* core, sorv_connection* c);
void sorv_core_request_peers_all_impl(sorv_core_ctx* core);
void sorv_core_send_service_online_impl(sorv_core_ctx* core, const sorv_service_entry* e, bool online);
void sorv_core_report_remote_peers(sorv_core_ctx* core, sorv_connection* c, const sorv_service_entry* e, bool online);
void sorv_core_announce_service_peers_impl(sorv_core_ctx* core, const uint8_t ssid[32], const uint8_t uid[32]);
// A connection is closing: its services go offline unless another
// connection to the same host carries them.
void sorv_c2c_connection_closed(sorv_core_ctx* core, sorv_connection* c);
