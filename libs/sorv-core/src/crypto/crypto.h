// Crypto: the core's primitives and keys. It owns the host key (this core's
// Ed25519 key pair, whose seed sorv.conf keeps), the in-house Ed25519 over
// SHA-512, SHA-256 from mbedTLS, wiping secrets, the signatures of
// identities and their certificates, and the AES-128-GCM cipher of the peer
// frames. It keeps no state of its own beyond the host key in the core
// context.
//
// The other subsystems get from here: hashing (SHA-256) and wiping secrets,
// Ed25519 keys and signatures, the host id and host signatures, identity
// signatures and certificates (cert.h), and the frame cipher the peer link
// seals its frames with.
#pragma once

#include "cert.h"
#include "ed25519.h"
#include "frame_cipher.h"
#include "host_key.h"
#include "sha256.h"
#include "zeroize.h"
