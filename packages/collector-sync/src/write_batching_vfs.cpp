#include "write_batching_vfs.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace collector_sync::sqlite {
namespace {

// The write-ahead log's layout: a 32-byte header holding the page size at byte 8, then
// frames of a 24-byte header and a page; a frame header whose bytes 4-7 (the database
// size after the commit) are not zero ends a transaction.
constexpr sqlite3_int64 kWalHeaderBytes = 32;
constexpr sqlite3_int64 kFrameHeaderBytes = 24;
// Gathered bytes are handed on before they pass this: the most SQLite's unix VFS writes
// in one call (it keeps only the low 17 bits of a write's length). A cycle's commits
// are mostly a few hundred KiB, so a few calls each.
constexpr std::size_t kMaxGathered = 128 * 1024 - 1;

std::uint32_t big_endian_u32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

struct File;

// What this layer keeps of an open file. A database file knows its log, so that the
// log's gathered frames reach the kernel before the shared index can point at them.
struct State {
  sqlite3_file* real = nullptr;
  bool is_wal = false;
  File* wal = nullptr;  // a database file's open log
  File* db = nullptr;   // a log's database file
  std::vector<char> gathered;
  sqlite3_int64 gathered_at = 0;
  // The log's page size, 0 until read from its header.
  sqlite3_int64 page_size = 0;
  // The end of the committing frame being gathered, 0 when none is.
  sqlite3_int64 commit_end = 0;
  // A failure to hand on gathered bytes where SQLite takes no error (the shared-index
  // barrier): reported by the next call that can report it.
  int deferred_error = SQLITE_OK;
};

// SQLite allocates szOsFile bytes for each file and hands them to xOpen: this header,
// then the default VFS's own file object.
struct File {
  sqlite3_file base;
  State* state;
};

// The VFS below a registered layer.
sqlite3_vfs* below(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

State& state_of(sqlite3_file* file) { return *reinterpret_cast<File*>(file)->state; }
sqlite3_file* real_of(sqlite3_file* file) { return state_of(file).real; }

// Writes every gathered byte; what could not be written stays gathered.
int flush(State& s) {
  if (s.gathered.empty()) return SQLITE_OK;
  const int rc =
      s.real->pMethods->xWrite(s.real, s.gathered.data(), static_cast<int>(s.gathered.size()), s.gathered_at);
  if (rc != SQLITE_OK) return rc;
  s.gathered.clear();
  return SQLITE_OK;
}

// Before any call other than a gathered write: the file then reads, syncs and sizes as
// if every write had gone straight through.
int settle(sqlite3_file* file) {
  State& s = state_of(file);
  if (s.deferred_error != SQLITE_OK) {
    const int rc = s.deferred_error;
    s.deferred_error = SQLITE_OK;
    if (const int again = flush(s); again != SQLITE_OK) return again;
    return rc;
  }
  return flush(s);
}

// The page size a log header holds, 0 when it holds none.
sqlite3_int64 page_size_in(const unsigned char* header) {
  const std::uint32_t size = big_endian_u32(header + 8);
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return 0;
  return size;
}

// The log's page size from its header on disk, for a log this connection did not start.
sqlite3_int64 read_page_size(State& s) {
  unsigned char header[kWalHeaderBytes];
  if (s.real->pMethods->xRead(s.real, header, sizeof header, 0) != SQLITE_OK) return 0;
  return page_size_in(header);
}

// Adds a write to the gathered bytes, or hands them on and writes it as it comes.
int gather_or_write(State& s, const void* data, int amount, sqlite3_int64 offset) {
  const auto size = static_cast<std::size_t>(amount);
  const sqlite3_int64 gathered_end = s.gathered_at + static_cast<sqlite3_int64>(s.gathered.size());
  // A frame rewritten in place within the gathered bytes.
  if (!s.gathered.empty() && offset >= s.gathered_at && offset + amount <= gathered_end) {
    std::memcpy(s.gathered.data() + (offset - s.gathered_at), data, size);
    return SQLITE_OK;
  }
  const bool appends = s.gathered.empty() || offset == gathered_end;
  // Without its database file a log's writer lock is released unseen, so frames left
  // gathered by a rolled-back transaction could land after another connection's.
  const bool gathers = s.page_size != 0 && s.db != nullptr;
  if (!gathers || !appends || s.gathered.size() + size > kMaxGathered) {
    if (const int rc = flush(s); rc != SQLITE_OK) return rc;
    if (!gathers || size > kMaxGathered) return s.real->pMethods->xWrite(s.real, data, amount, offset);
  }
  if (s.gathered.capacity() == 0) {
    try {
      s.gathered.reserve(kMaxGathered);
    } catch (const std::bad_alloc&) {
      // No room to gather: written as it comes.
      return s.real->pMethods->xWrite(s.real, data, amount, offset);
    }
  }
  if (s.gathered.empty()) s.gathered_at = offset;
  const auto* bytes = static_cast<const char*>(data);
  s.gathered.insert(s.gathered.end(), bytes, bytes + size);
  return SQLITE_OK;
}

int wal_write(State& s, const void* data, int amount, sqlite3_int64 offset) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (offset == 0 && amount == kWalHeaderBytes) {
    s.page_size = page_size_in(bytes);
  } else if (s.page_size == 0 && s.gathered.empty()) {
    s.page_size = read_page_size(s);
  }
  // A committing frame's header, and the page after it, are handed to the kernel here,
  // where a failure fails the commit. The header alone too: SQLite rewrites it alone when
  // it recomputes the transaction's checksums, after the page is written.
  const sqlite3_int64 frame = kFrameHeaderBytes + s.page_size;
  const bool commit_header = s.page_size != 0 && offset >= kWalHeaderBytes &&
                             (offset - kWalHeaderBytes) % frame == 0 && amount >= kFrameHeaderBytes &&
                             big_endian_u32(bytes + 4) != 0;
  if (commit_header) s.commit_end = offset + frame;
  if (const int rc = gather_or_write(s, data, amount, offset); rc != SQLITE_OK) {
    s.commit_end = 0;
    return rc;
  }
  const bool commit_done = s.commit_end != 0 && offset + amount >= s.commit_end;
  if (commit_done) s.commit_end = 0;
  if (commit_header || commit_done) return flush(s);
  return SQLITE_OK;
}

// --- io methods ---

int x_close(sqlite3_file* file) {
  State* s = reinterpret_cast<File*>(file)->state;
  // Bytes still gathered here belong to no commit (each commit's are handed on before it
  // returns) and no lock is held: written now they could land over another
  // connection's frames. They are dropped.
  if (s->db != nullptr) s->db->state->wal = nullptr;
  if (s->wal != nullptr) s->wal->state->db = nullptr;
  const int rc = s->real->pMethods->xClose(s->real);
  s->~State();
  file->pMethods = nullptr;
  return rc;
}

int x_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  if (const int rc = settle(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xRead(real_of(file), data, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  State& s = state_of(file);
  if (!s.is_wal) return s.real->pMethods->xWrite(s.real, data, amount, offset);
  if (s.deferred_error != SQLITE_OK) {
    if (const int rc = settle(file); rc != SQLITE_OK) return rc;
  }
  return wal_write(s, data, amount, offset);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int rc = settle(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xTruncate(real_of(file), size);
}

int x_sync(sqlite3_file* file, int flags) {
  if (const int rc = settle(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xSync(real_of(file), flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (const int rc = settle(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xFileSize(real_of(file), size);
}

int x_lock(sqlite3_file* file, int level) {
  if (const int rc = settle(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xLock(real_of(file), level);
}

int x_unlock(sqlite3_file* file, int level) {
  const int rc = settle(file);
  const int unlocked = real_of(file)->pMethods->xUnlock(real_of(file), level);
  return rc != SQLITE_OK ? rc : unlocked;
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
  if (const int rc = settle(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  if (const int rc = settle(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}

int x_sector_size(sqlite3_file* file) { return real_of(file)->pMethods->xSectorSize(real_of(file)); }

int x_device_characteristics(sqlite3_file* file) {
  return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
}

// The shared index belongs to the database file; its log's frames reach the kernel
// before the index can point at them.
int settle_log(sqlite3_file* file) {
  State& s = state_of(file);
  if (s.wal == nullptr) return SQLITE_OK;
  return settle(&s.wal->base);
}

int x_shm_map(sqlite3_file* file, int page, int page_size, int extend, void volatile** out) {
  if (const int rc = settle_log(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xShmMap(real_of(file), page, page_size, extend, out);
}

// Drops what the log holds gathered: the bytes of a transaction that did not commit.
void drop_gathered_log(sqlite3_file* file) {
  State& s = state_of(file);
  if (s.wal == nullptr) return;
  State& log = *s.wal->state;
  log.gathered.clear();
  log.commit_end = 0;
  log.deferred_error = SQLITE_OK;
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  const int rc = settle_log(file);
  if ((flags & SQLITE_SHM_UNLOCK) == 0) {
    if (rc != SQLITE_OK) return rc;
    return real_of(file)->pMethods->xShmLock(real_of(file), offset, n, flags);
  }
  // A lock is always released, whatever became of the gathered bytes. Once the writer
  // lock (the index's first lock) goes, another connection may write the log, so what
  // could not be written is dropped: every commit's frames were handed on before it
  // returned, so those bytes are a failed transaction's.
  if (rc != SQLITE_OK && offset == 0) drop_gathered_log(file);
  const int unlocked = real_of(file)->pMethods->xShmLock(real_of(file), offset, n, flags);
  return rc != SQLITE_OK ? rc : unlocked;
}

void x_shm_barrier(sqlite3_file* file) {
  State& s = state_of(file);
  if (s.wal != nullptr) {
    State& log = *s.wal->state;
    if (const int rc = flush(log); rc != SQLITE_OK && log.deferred_error == SQLITE_OK)
      log.deferred_error = rc;
  }
  real_of(file)->pMethods->xShmBarrier(real_of(file));
}

int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  const int rc = settle_log(file);
  // No lock is held from here on: see x_shm_lock.
  if (rc != SQLITE_OK) drop_gathered_log(file);
  const int unmapped = real_of(file)->pMethods->xShmUnmap(real_of(file), delete_flag);
  return rc != SQLITE_OK ? rc : unmapped;
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  if (const int rc = settle(file); rc != SQLITE_OK) return rc;
  return real_of(file)->pMethods->xFetch(real_of(file), offset, amount, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real_of(file)->pMethods->xUnfetch(real_of(file), offset, page);
}

// One table per version the default VFS's files speak: a method SQLite finds is one
// the file below has.
sqlite3_io_methods methods_of_version(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = x_close;
  m.xRead = x_read;
  m.xWrite = x_write;
  m.xTruncate = x_truncate;
  m.xSync = x_sync;
  m.xFileSize = x_file_size;
  m.xLock = x_lock;
  m.xUnlock = x_unlock;
  m.xCheckReservedLock = x_check_reserved_lock;
  m.xFileControl = x_file_control;
  m.xSectorSize = x_sector_size;
  m.xDeviceCharacteristics = x_device_characteristics;
  if (version >= 2) {
    m.xShmMap = x_shm_map;
    m.xShmLock = x_shm_lock;
    m.xShmBarrier = x_shm_barrier;
    m.xShmUnmap = x_shm_unmap;
  }
  if (version >= 3) {
    m.xFetch = x_fetch;
    m.xUnfetch = x_unfetch;
  }
  return m;
}

const sqlite3_io_methods kMethods[] = {methods_of_version(1), methods_of_version(2), methods_of_version(3)};

int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* ours = reinterpret_cast<File*>(file);
  // The state and the file below live in the bytes SQLite gave, after the header.
  auto* storage = reinterpret_cast<unsigned char*>(file) + sizeof(File);
  auto* real = reinterpret_cast<sqlite3_file*>(storage + sizeof(State));
  ours->base.pMethods = nullptr;
  sqlite3_vfs* const lower = below(vfs);
  std::memset(real, 0, static_cast<std::size_t>(lower->szOsFile));
  const int rc = lower->xOpen(lower, name, real, flags, out_flags);
  if (rc != SQLITE_OK || real->pMethods == nullptr) {
    if (real->pMethods != nullptr) real->pMethods->xClose(real);
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  State* s = new (storage) State();
  s->real = real;
  s->is_wal = (flags & SQLITE_OPEN_WAL) != 0;
  ours->state = s;
  if (s->is_wal && name != nullptr) {
    // The log's database file, opened through this VFS by the same connection.
    sqlite3_file* db = sqlite3_database_file_object(name);
    if (db != nullptr && db->pMethods != nullptr && db->pMethods->xClose == x_close) {
      File* db_file = reinterpret_cast<File*>(db);
      s->db = db_file;
      db_file->state->wal = ours;
    }
  }
  const int version = real->pMethods->iVersion;
  ours->base.pMethods = &kMethods[(version >= 3 ? 3 : version < 1 ? 1 : version) - 1];
  return SQLITE_OK;
}

// The rest is the VFS's below.
int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return below(vfs)->xDelete(below(vfs), name, sync_dir);
}
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return below(vfs)->xAccess(below(vfs), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return below(vfs)->xFullPathname(below(vfs), name, size, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) { return below(vfs)->xDlOpen(below(vfs), name); }
void x_dl_error(sqlite3_vfs* vfs, int size, char* out) { below(vfs)->xDlError(below(vfs), size, out); }
void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))() {
  return below(vfs)->xDlSym(below(vfs), handle, symbol);
}
void x_dl_close(sqlite3_vfs* vfs, void* handle) { below(vfs)->xDlClose(below(vfs), handle); }
int x_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return below(vfs)->xRandomness(below(vfs), size, out);
}
int x_sleep(sqlite3_vfs* vfs, int micros) { return below(vfs)->xSleep(below(vfs), micros); }
int x_current_time(sqlite3_vfs* vfs, double* out) { return below(vfs)->xCurrentTime(below(vfs), out); }
int x_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return below(vfs)->xGetLastError != nullptr ? below(vfs)->xGetLastError(below(vfs), size, out) : 0;
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return below(vfs)->xCurrentTimeInt64(below(vfs), out);
}

}  // namespace

bool register_write_batching_vfs(sqlite3_vfs* lower, const char* name) {
  // The log's database file is found through its name, which needs version 2 at least.
  if (lower == nullptr || lower->iVersion < 2 || lower->xCurrentTimeInt64 == nullptr) return false;
  // Registered for the rest of the process, as SQLite keeps it.
  auto* vfs = new sqlite3_vfs{};
  vfs->iVersion = 2;
  vfs->szOsFile = static_cast<int>(sizeof(File) + sizeof(State)) + lower->szOsFile;
  vfs->mxPathname = lower->mxPathname;
  vfs->zName = name;
  vfs->pAppData = lower;
  vfs->xOpen = x_open;
  vfs->xDelete = x_delete;
  vfs->xAccess = x_access;
  vfs->xFullPathname = x_full_pathname;
  vfs->xDlOpen = x_dl_open;
  vfs->xDlError = x_dl_error;
  vfs->xDlSym = x_dl_sym;
  vfs->xDlClose = x_dl_close;
  vfs->xRandomness = x_randomness;
  vfs->xSleep = x_sleep;
  vfs->xCurrentTime = x_current_time;
  vfs->xGetLastError = x_get_last_error;
  vfs->xCurrentTimeInt64 = x_current_time_int64;
  if (sqlite3_vfs_register(vfs, 0) != SQLITE_OK) {
    delete vfs;
    return false;
  }
  return true;
}

const char* write_batching_vfs() {
  static const char* const name =
      register_write_batching_vfs(sqlite3_vfs_find(nullptr), "vantrel-write-batching")
          ? "vantrel-write-batching"
          : nullptr;
  return name;
}

}  // namespace collector_sync::sqlite
