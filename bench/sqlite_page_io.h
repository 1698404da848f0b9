// The pages a process's SQLite connections read and write, counted at the
// file: a VFS that wraps the default one (made the default itself) and
// counts, for every database file and its write-ahead log, the page-sized
// reads and writes every connection of the process makes through it,
// whichever thread and connection makes them. Unlike a connection's own
// cache counters, it sees connections the benchmark cannot reach (those a
// route opens, the checkpoint's own), and a cache dropped because another
// connection wrote shows as pages read again. install() before the first
// connection is opened; header only, for benchmarks.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

namespace talix::bench::page_io {

// Page-sized transfers since the process started.
struct Counts {
    std::uint64_t database_reads = 0;  // pages read from a database file
    std::uint64_t log_reads = 0;       // pages read from a write-ahead log
    std::uint64_t log_writes = 0;      // pages written to a write-ahead log
    std::uint64_t database_writes = 0; // pages written to a database file (checkpoints)
    // Pages written to a savepoint's or statement's journal past its part in
    // memory: the page as it was before a savepoint changed it, to a file.
    std::uint64_t subjournal_writes = 0;
    Counts operator-(const Counts& o) const {
        return {database_reads - o.database_reads, log_reads - o.log_reads, log_writes - o.log_writes,
                database_writes - o.database_writes, subjournal_writes - o.subjournal_writes};
    }
};

namespace detail {

// Transfers of less than this are headers (a log frame's, a file's first
// bytes), not pages.
inline constexpr int PAGE_AT_LEAST = 512;

enum class Kind { other, database, log, subjournal };

struct Totals {
    std::atomic<std::uint64_t> database_reads{0}, log_reads{0}, log_writes{0}, database_writes{0},
        subjournal_writes{0};
};
inline Totals& totals() {
    static Totals t;
    return t;
}

struct File {
    sqlite3_file base;
    Kind kind;
    sqlite3_file* real;  // the wrapped VFS's file, right after this struct
};

inline sqlite3_vfs*& real_vfs() {
    static sqlite3_vfs* vfs = nullptr;
    return vfs;
}

inline sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

inline int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
inline int x_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    auto* file = reinterpret_cast<File*>(f);
    if (amount >= PAGE_AT_LEAST) {
        if (file->kind == Kind::database) totals().database_reads.fetch_add(1, std::memory_order_relaxed);
        if (file->kind == Kind::log) totals().log_reads.fetch_add(1, std::memory_order_relaxed);
    }
    return file->real->pMethods->xRead(file->real, out, amount, offset);
}
inline int x_write(sqlite3_file* f, const void* in, int amount, sqlite3_int64 offset) {
    auto* file = reinterpret_cast<File*>(f);
    if (amount >= PAGE_AT_LEAST) {
        if (file->kind == Kind::database) totals().database_writes.fetch_add(1, std::memory_order_relaxed);
        if (file->kind == Kind::log) totals().log_writes.fetch_add(1, std::memory_order_relaxed);
        if (file->kind == Kind::subjournal) totals().subjournal_writes.fetch_add(1, std::memory_order_relaxed);
    }
    return file->real->pMethods->xWrite(file->real, in, amount, offset);
}
inline int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
inline int x_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
inline int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
inline int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
inline int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
inline int x_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
inline int x_file_control(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
inline int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
inline int x_device_characteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
inline int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
inline int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
inline void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
inline int x_shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
inline int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}
inline int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
    return real(f)->pMethods->xUnfetch(real(f), offset, p);
}

inline const sqlite3_io_methods& methods() {
    static const sqlite3_io_methods m = {3,           x_close,          x_read,           x_write,
                                         x_truncate,  x_sync,           x_file_size,      x_lock,
                                         x_unlock,    x_check_reserved, x_file_control,   x_sector_size,
                                         x_device_characteristics, x_shm_map, x_shm_lock, x_shm_barrier,
                                         x_shm_unmap, x_fetch,          x_unfetch};
    return m;
}

inline int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->kind = (flags & SQLITE_OPEN_MAIN_DB)      ? Kind::database
                 : (flags & SQLITE_OPEN_WAL)        ? Kind::log
                 : (flags & SQLITE_OPEN_SUBJOURNAL) ? Kind::subjournal
                                                    : Kind::other;
    file->base.pMethods = nullptr;
    const int rc = real_vfs()->xOpen(real_vfs(), name, file->real, flags, out_flags);
    // The wrapped file's methods must be there for its close, even when the
    // open failed but left them set.
    if (file->real->pMethods != nullptr) file->base.pMethods = &methods();
    return rc;
}

}  // namespace detail

// Makes the counting VFS the default, once; later calls do nothing.
inline void install() {
    static const bool done = [] {
        detail::real_vfs() = sqlite3_vfs_find(nullptr);
        static sqlite3_vfs vfs = *detail::real_vfs();
        vfs.zName = "talix-bench-page-io";
        vfs.szOsFile = static_cast<int>(sizeof(detail::File)) + detail::real_vfs()->szOsFile;
        // The other entry points are the wrapped VFS's own, with its data.
        vfs.xOpen = detail::x_open;
        return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
    }();
    static_cast<void>(done);
}

inline Counts now() {
    auto& t = detail::totals();
    return {t.database_reads.load(), t.log_reads.load(), t.log_writes.load(), t.database_writes.load(),
            t.subjournal_writes.load()};
}

}  // namespace talix::bench::page_io
