// Peer: everything between this core and other cores. It owns the peer links
// (the pool of connections, their frames, hello, key agreement and identity
// proofs, dialling), core-to-core RPC, the relay clients, local discovery,
// the DHT node and presence, ICE paths with the uTP streams over them and
// the swap of a relayed link onto one, and the exchange of contact and join
// requests between cores.
//
// The layers above (the app layer and the loop) get from here what they
// call and nothing else: the seam (peer_seam.h: the records, the tables of
// operations the loop and the app API drive the peer layer through, and the
// few calls that bypass the tables, teardown among them), the RPC engine
// (rpc.h) that core-to-core RPC and the app API both serve with, messaging
// between apps through peers (peer_msg.h) and the accessors of the peer
// layer's state (peer_state.h). The modules' own headers (the link, the
// relay client, discovery, the DHT glue, ICE, uTP, contact requests, the
// core-to-core RPC) stay the folder's: a change inside one of them rebuilds the
// peer layer alone, and nothing above comes to depend on a call the peer
// layer keeps for itself. A declaration that a layer above comes to need
// moves into the seam rather than this header including one more module;
// files in this folder include the headers they use, never this one. The
// peer layer reaches the app layer above it only through
// sorv_core_ctx::peer_calls.
#pragma once

#include "peer_seam.h"
#include "peer_msg.h"
#include "peer_state.h"
#include "rpc.h"
