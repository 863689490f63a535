// Store: what the core keeps on disk. It owns the configuration (sorv.conf:
// host key seed, host name, relay servers), the app database (sorv_apps.db:
// admitted and refused apps with their rights, grants, contact settings and
// pins), the identity database (sorv_identity_db.cbor: local identities and
// contacts) and the requests database (sorv_requests.db: incoming and
// outgoing contact and join requests). Each file is read whole at start and
// rewritten whole, atomically, after every change.
//
// The layers above get from here: loading and saving each file, and the
// records with their lookups and changes (apps and their permission checks,
// identities and signers, requests, the host's key and name, the relay list
// and "relay://" parsing). Each database is a module of its own, and the
// layers above call into every one of them, so this header includes them
// all; the reading of a database file's shape (db_file.h) is the store's
// alone. The state the modules share lives in sorv_store_state
// (store_state.h), reached from the core through one pointer; only the
// store's own files touch its fields. Files in this folder include the
// headers they use, never this one, so that their includes say which
// modules of the store each depends on.
#pragma once

#include "apps_db.h"
#include "config.h"
#include "host_key.h"
#include "identity_db.h"
#include "requests_db.h"
#include "store_state.h"
