// Peer: everything between this core and other cores. It owns the peer links
// (the pool of connections, their frames, hello, key agreement and identity
// proofs, dialling), core-to-core RPC, the relay clients, local discovery,
// the DHT node and presence, ICE paths with the uTP streams over them and
// the swap of a relayed link onto one, and the exchange of contact and join
// requests between cores.
//
// The layers above get from here: the seam the loop drives the peer layer
// through (peer_seam.h: its records and the table of operations), the RPC
// engine (rpc.h) core-to-core RPC and the app API both serve with,
// messaging between apps through peers, and the calls the app API makes on
// links, relays, discovery, the DHT, ICE and uTP. The peer layer reaches
// the app layer above it only through sorv_core_ctx::peer_calls.
#pragma once

#include "peer_seam.h"
#include "peer_link.h"
#include "contact_request.h"
#include "dht_glue.h"
#include "nearby.h"
#include "peer_c2c.h"
#include "peer_ice.h"
#include "peer_msg.h"
#include "peer_relay.h"
#include "utp_transport.h"

// The peer layer's own state, behind one pointer of the core.
#include "peer_state.h"
#include "rpc.h"
