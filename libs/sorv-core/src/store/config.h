// sorv.conf: the settings that must survive a restart (host key seed and id,
// host name, relay servers), one indefinite-length CBOR map of at most 4096
// bytes. Also the parsers for "a.b.c.d:port" and "relay://" texts.
// Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct sorv_core_ctx;

constexpr const char* SORV_CONFIG_FILE = "sorv.conf";
constexpr size_t SORV_CONFIG_MAX = 4096;
constexpr int SORV_MAX_RELAYS = 4;

// The host's key pair (its public half is the host id; the seed is what the
// file keeps) and its name. The seed and private key are wiped when the core
// is freed.
struct sorv_host_config {
  uint8_t host_key_present = 0;
  uint8_t host_id[32] = {};
  uint8_t host_seed[32] = {};
  uint8_t host_private[64] = {};
  char host_name[48] = {};
};

// The relay servers as configured (sorv.conf, relay.add), and the address
// each stands for, looked up once at start by the relay client (port 0: not
// known). The lookups sit beside their entries so that removing one keeps
// the rest in step.
struct sorv_relay_list {
  char entries[SORV_MAX_RELAYS][64] = {};
  int count = 0;
  uint8_t addr[SORV_MAX_RELAYS][4] = {};
  uint16_t port[SORV_MAX_RELAYS] = {};
};

// A file that exists but cannot be used (cannot be opened or read, cut
// short, empty, too large, not a settings map): the core is told to stop with
// status 1 and the file is left as it is. Only a missing file is a new host.
constexpr int SORV_CONFIG_UNREADABLE = -1;

// 0 loaded; -2 it was missing (and has been written with the current
// settings); -3 it is larger than 4096 bytes, -1 (SORV_CONFIG_UNREADABLE) any
// other file that cannot be used: with either the core is stopping.
int sorv_config_load(sorv_core_ctx* core);
// Rewrites the file through a temporary file and a rename, so a failed write
// keeps the old one. Bytes written, -1 (could not open) or -3 (write failed).
int sorv_config_save(sorv_core_ctx* core);
// The computer's name turned into a host name (at most 47 characters).
void sorv_config_default_host_name(char out[48]);
// The same rule over a given computer name: up to the first '.', letters and
// digits lower-cased, runs of anything else one '-', none at the start or
// end; "localhost" gives the empty name.
void sorv_host_name_from(const char* computer_name, char out[48]);

// 0 on success, 1 on failure (with a log line where a reason is known).
int sorv_parse_ipv4(sorv_core_ctx* core, const char* text, size_t len, uint8_t out[4]);
int sorv_parse_port(const char* text, size_t len, uint16_t* out);
bool sorv_is_relay_url(const char* text, size_t len);
int sorv_parse_address(sorv_core_ctx* core, const char* text, size_t len, uint8_t out_addr[4], uint16_t* out_port);
