// The idle connections that storage::Connection::open_kept keeps: what an
// owner done with a file calls so no idle handle holds it open. Any thread;
// takes the kept set's leaf lock and closes outside it.
#pragma once

#include <cstddef>
#include <string>

namespace talix::storage {

// Closes every idle kept connection opened on `path` (the same text given to
// open_kept, any recipe), for an owner done with the file for now (its
// account signed out or switched). Connections in use are not touched; they
// are kept again when dropped. Returns how many it closed.
std::size_t close_kept(const std::string& path);

}  // namespace talix::storage
