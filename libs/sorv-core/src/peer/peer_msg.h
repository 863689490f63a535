// Peer messaging on the core's side: payloads between apps (through a peer
// connection, or straight to another app of this host), the local peer
// reports that pair apps of one protocol on this host, and the back-pressure
// notice that tells waiting apps a congested connection drained.
// Core thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct sorv_core_ctx;
struct sorv_connection;
struct sorv_service_entry;

// Sets the service's bit in the connection's waiting mask.
void sorv_core_connection_mark_service(sorv_core_ctx* core, sorv_connection* c, const sorv_service_entry* entry);
// The connection's pending output was written out: tell the waiting apps,
// starting with a different one each time.
void sorv_core_writable(sorv_core_ctx* core, sorv_connection* c);
// Tells app `to` about local service `other` for every pair of local
// identities the two may use.
void sorv_core_report_local_peer(sorv_core_ctx* core, const sorv_service_entry* to, const sorv_service_entry* other,
                                 bool online);
// A service became ready (or left): the local services of its first
// protocol and it learn of each other.
void sorv_core_announce_local_service(sorv_core_ctx* core, const sorv_service_entry* entry, bool online);
// Reports to one app the local services it can now reach through an identity.
void sorv_core_report_local_peers_to(sorv_core_ctx* core, const sorv_service_entry* to);
