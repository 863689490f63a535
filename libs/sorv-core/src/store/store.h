// Store: what the core keeps on disk. It owns the configuration (sorv.conf:
// host key seed, host name, relay servers), the app database (sorv_apps.db:
// admitted and refused apps with their rights, grants, contact settings and
// pins), the identity database (sorv_identity_db.cbor: local identities and
// contacts) and the requests database (sorv_requests.db: incoming and
// outgoing contact and join requests). Each file is read whole at start and
// rewritten whole, atomically, after every change.
//
// The other subsystems get from here: loading and saving each file, and the
// records with their lookups and changes (apps and their permission checks,
// identities and signers, requests, the relay list and "relay://" parsing).
#pragma once

#include "config.h"
#include "identity_db.h"
#include "requests_db.h"
// Last: the app records it fills live in the app subsystem's login table.
#include "apps_db.h"
