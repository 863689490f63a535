// Crypto: the core's primitives. The in-house Ed25519 over SHA-512, SHA-256
// from mbedTLS, the signatures of identities, and the AES-128-GCM cipher of
// the peer frames. It keeps no state: the keys it works with are handed to
// it (the host key lives in the store, store/host_key.h).
//
// The other subsystems get from here: hashing (SHA-256), Ed25519 keys and
// signatures through their front (ed25519_front.h), identity signatures
// (cert.h), and the frame cipher the peer link seals its frames with. The
// Ed25519 engine and the SHA-512 under it stay the layer's own, so that
// nothing above comes to sign or verify past the front. Files in this folder
// include the headers they use, never this one.
#pragma once

#include "cert.h"
#include "ed25519_front.h"
#include "frame_cipher.h"
#include "sha256.h"
