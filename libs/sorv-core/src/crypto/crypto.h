// Crypto: the core's primitives. The in-house Ed25519 over SHA-512, SHA-256
// from mbedTLS, the signatures of identities, and the AES-128-GCM cipher of
// the peer frames. It keeps no state: the keys it works with are handed to
// it (the host key lives in the store, store/host_key.h).
//
// The other subsystems get from here: hashing (SHA-256), Ed25519 keys and
// signatures, identity signatures (cert.h), and the frame cipher the peer
// link seals its frames with.
#pragma once

#include "cert.h"
#include "ed25519.h"
#include "frame_cipher.h"
#include "sha256.h"
