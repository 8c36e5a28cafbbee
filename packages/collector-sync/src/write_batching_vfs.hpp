// A SQLite VFS over another that gathers a connection's consecutive writes to its
// write-ahead log into one system call. SQLite writes each log frame as a 24-byte header
// and a page: tens of thousands of calls a cycle, each a kernel entry. Writes into the
// database file itself go through as they come.
//
// Gathered frames stay in the process only until they must be visible or durable: a
// committing frame is handed to the kernel as it is written, so a failure there fails
// the commit; anything else SQLite asks of the log (a read, a sync, its size, a lock) or
// of the shared index hands the gathered bytes on first. What could not be written when
// the writer lock goes belongs to a transaction that did not commit, and is dropped. So
// what another connection reads, and what survives a crash or a sync, is what the VFS
// below gives.
#pragma once

struct sqlite3_vfs;

namespace collector_sync::sqlite {

// The name of the layer over SQLite's default VFS, registering it on first use; null
// when it could not be registered (SQLite's default VFS is then used).
const char* write_batching_vfs();

// Registers the layer over `below` as `name`, for the rest of the process (`name` must
// live as long); false when SQLite refuses it.
bool register_write_batching_vfs(sqlite3_vfs* below, const char* name);

}  // namespace collector_sync::sqlite
