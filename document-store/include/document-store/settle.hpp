// Leaving the databases whole for a clean stop. Every connection a program
// opens through the store's and the services' openers is tracked (weakly:
// tracking keeps nothing open); settle_for_exit() then checkpoints each one
// still alive and takes it out of WAL mode, so each database is whole in its
// one file and no -wal or -shm file stays behind when the process ends.
//
// Thread safety: both may be called from any thread. settle_for_exit()
// takes each connection's lock in turn, waiting for its current job; the
// connections stay open and usable (with a rollback journal) for whatever
// still runs, and the next open of a database turns WAL on again.
#pragma once

#include <string>
#include <vector>

#include "document-store/sqlite.hpp"

namespace sqlite {

// Makes `conn` known to settle_for_exit() for as long as it lives.
void track(const SharedConnection& conn);

// Settles every tracked live connection; returns one line per database the
// engine could not settle ("<file>: <engine text>"), empty when all were.
std::vector<std::string> settle_for_exit();

}  // namespace sqlite
