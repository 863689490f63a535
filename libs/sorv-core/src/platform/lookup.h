// Host names looked up away from the loop. A lookup through the system's
// resolver can take as long as its name servers do (seconds, or every
// retry's time-out when none answers); the loop waits for nothing, so a name
// is handed to the resolve_ipv4_start hook, which answers from a thread of
// its own, and the answer comes back to the loop as an event: a byte on a
// pipe the loop polls, after which sorv_lookup_deliver calls each waiter on
// the loop's thread.
//
// One lookup per name: a name asked for while it is under way gets the same
// answer. A waiter is a (name, callback) pair; asking twice with the same
// pair is asking once. A core freed with lookups under way forgets them:
// their answers, whenever they come, go nowhere.
//
// Everything here runs on the core's thread except the hook's answer, which
// only takes a lock and writes one byte.
#pragma once

#include <cstdint>

struct sorv_core_ctx;

// A lookup's outcome on the loop: result 0 with the address, or -1 (addr
// null) when the name has none, the lookup failed or none could be started.
typedef void (*sorv_lookup_cb)(sorv_core_ctx* core, const char* host, int result, const uint8_t* addr);

// Asks for `host` (at most 255 characters); `cb` is called once on the
// loop, never from inside this call, also when no lookup could start. The
// tables are fixed (16 names under way, 32 waiters): beyond them a line says
// so and `cb` is never called.
void sorv_lookup_start(sorv_core_ctx* core, const char* host, sorv_lookup_cb cb);
// The descriptor the loop polls for answers; -1 when none can come.
int sorv_lookup_fd(const sorv_core_ctx* core);
// Calls the waiters of every answer that came; cheap when none is waiting.
// The loop calls it on every pass.
void sorv_lookup_deliver(sorv_core_ctx* core);
// Names asked for whose answer has not been delivered yet.
int sorv_lookup_pending(const sorv_core_ctx* core);
// Forgets every waiter; the core's teardown.
void sorv_lookup_free(sorv_core_ctx* core);
// A dotted IPv4 address as its four bytes: true, or false for anything else
// (a name to look up).
bool sorv_ipv4_literal(const char* text, uint8_t out[4]);
