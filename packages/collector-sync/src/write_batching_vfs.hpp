// A SQLite VFS over the default one that gathers a connection's consecutive writes to
// its database and write-ahead log into one system call. SQLite writes each log frame
// as a 24-byte header and a page, and a checkpoint copies pages one call each: tens of
// thousands of calls a cycle, each a kernel entry.
//
// Gathered writes stay in the process only until the data must be visible or durable:
// a committing frame is handed to the kernel before SQLite publishes it in the shared
// index (and a failure there fails the commit), and anything else SQLite asks of the
// file (a read, a sync, its size, a lock, the shared index) hands the gathered bytes on
// first. So what another connection reads, and what survives a crash or a sync, is what
// the default VFS gives.
#pragma once

namespace collector_sync::sqlite {

// The VFS's registered name, registering it on first use; null when it could not be
// registered (SQLite's default VFS is then used).
const char* write_batching_vfs();

}  // namespace collector_sync::sqlite
