/* Core side of the app link, as pure logic over byte streams.
 *
 * One sorv_app_auth is the core's end of one app link: feed it the bytes the
 * app sent (preamble, then frames) and write out what it produces (the
 * core's frames: hello, auth answer, ready signal, and after login the RPC
 * answers of the core's app API). Inside it is a whole core with one app
 * slot, so it parses frames, logs the app in and answers exactly as a
 * running core does; it only has no sockets, files or peers of its own.
 *
 * Login rules as in a running core: with SORV_APP_AUTH_APPROVE_ALL (or
 * SORV_APP_AUTH_INPROC) every app is approved; otherwise an app asking for
 * admin is approved as the first admin app, any other app is held pending
 * until sorv_app_auth_approve or sorv_app_auth_deny.
 *
 * Not thread-safe: use one object from one thread at a time. Functions
 * return 0 on success and -1 on failure unless stated.
 */
#ifndef SORV_APP_AUTH_H
#define SORV_APP_AUTH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sorv_app_auth sorv_app_auth;

/* States, as sorv_app_auth_state reports them. */
#define SORV_APP_AUTH_AWAIT_HELLO 0
#define SORV_APP_AUTH_AWAIT_AUTH 1
#define SORV_APP_AUTH_PENDING 2
#define SORV_APP_AUTH_DENIED 3
#define SORV_APP_AUTH_READY 4
#define SORV_APP_AUTH_CLOSED (-1) /* the core closed the link (bad preamble, frame or login) */

/* Flags of sorv_app_auth_new. */
#define SORV_APP_AUTH_APPROVE_ALL 0x1u /* like the core's -Q option */
#define SORV_APP_AUTH_INPROC 0x2u      /* the link counts as the in-process transport */

/* A new core end. host_seed: the 32-byte seed of the core's Ed25519 host
 * key, or NULL for a fresh random one. NULL when out of memory. */
sorv_app_auth* sorv_app_auth_new(const uint8_t* host_seed, unsigned flags);
void sorv_app_auth_free(sorv_app_auth* auth);

/* The core's public host key (the host id) the app will see and may pin. */
void sorv_app_auth_host_id(const sorv_app_auth* auth, uint8_t out[32]);

/* Bytes received from the app. Returns 0 while the link stays open, 1 once
 * the core has closed it (then nothing more is read). */
int sorv_app_auth_feed(sorv_app_auth* auth, const uint8_t* data, size_t len);

/* Bytes the core wants written to the app, in order. take_output copies up
 * to cap bytes and removes them; it returns the count. */
size_t sorv_app_auth_output_size(const sorv_app_auth* auth);
size_t sorv_app_auth_take_output(sorv_app_auth* auth, uint8_t* out, size_t cap);

int sorv_app_auth_state(const sorv_app_auth* auth);
/* Number of {ready: true} frames the app has sent after login. */
unsigned sorv_app_auth_ready_count(const sorv_app_auth* auth);
/* The app's id (SHA-256 of its public key) once its auth was checked; -1 before. */
int sorv_app_auth_app_id(const sorv_app_auth* auth, uint8_t out[32]);

/* An admin's decision on a pending login: the unsigned auth answer
 * ("approved" then the ready signal, or "denied" with "denied by the user")
 * is queued as output. -1 when the login is not pending. */
int sorv_app_auth_approve(sorv_app_auth* auth);
int sorv_app_auth_deny(sorv_app_auth* auth);

/* The core's log lines so far (NUL-terminated, valid until the next call). */
const char* sorv_app_auth_log(const sorv_app_auth* auth);

/* Convenience for tests over a connected stream socket: reads from fd
 * (blocking) and writes the output back until the login reaches a resting
 * point, then returns the state: READY once the app answered the ready
 * signal, PENDING (decide, then call again), DENIED (after the answer was
 * written) or CLOSED (the core closed the link, or the app did: end of
 * stream or a socket error). The fd stays open. */
int sorv_app_auth_serve_fd(sorv_app_auth* auth, int fd);

#ifdef __cplusplus
}
#endif

#endif /* SORV_APP_AUTH_H */
