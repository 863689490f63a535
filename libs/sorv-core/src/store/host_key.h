// The host key: this core's Ed25519 key pair, whose public half is the host
// id. Its seed is kept in sorv.conf, and the pair in the store's host record
// (store.h), so that making one and saving it are one step of the store.
#pragma once

#include <cstddef>
#include <cstdint>

struct sorv_core_ctx;

// Writes the host id and returns 32. Creates the host key from 32 random
// bytes when none exists yet ("Creating new host key", "New host id: ..")
// and saves the configuration.
int sorv_core_get_host_id(sorv_core_ctx* core, uint8_t out[32]);
// Derives the host key pair from a stored seed and marks it present.
void sorv_core_set_host_seed(sorv_core_ctx* core, const uint8_t seed[32]);
// Ed25519 signature of the data with the host's private key; 0 or -1.
int sorv_core_host_sign(sorv_core_ctx* core, const uint8_t* data, size_t len, uint8_t sig[64]);
