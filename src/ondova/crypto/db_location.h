// Where a connection's main database lives on disk: its canonical path and the
// file's identity (device and inode numbers). Keys the process-wide state that
// belongs to one database file (the verification cache, the key-creation
// lock). Reads file metadata only; any thread, on a connection that thread
// is using.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talix::storage {
class Connection;
}

namespace talix::ondova::crypto {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct ContinuityDbLocation {
    // The canonical form of the name SQLite reports for "main" (symbolic
    // links and relative parts resolved), or that name itself when it cannot
    // be canonicalized.
    std::string path;
    // None when the file's metadata cannot be read.
    std::optional<FileIdentity> identity;
    friend bool operator==(const ContinuityDbLocation&, const ContinuityDbLocation&) = default;
};

// None when SQLite reports no file name for "main" (an in-memory or temporary
// database) or the name is not valid UTF-8.
std::optional<ContinuityDbLocation> continuity_db_location(storage::Connection& db);

}  // namespace talix::ondova::crypto
