// The interface's files compiled into the program: one entry per file of the
// built interface, each with its Brotli-compressed bytes. The table is
// generated at build time (tools/embed-assets) and is immutable static data,
// so any thread may read it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace talix::shell::assets {

// One interface file. Entries that hold identical files point at one payload.
struct AssetEntry {
    std::string_view path;         // absolute path beginning with "/", e.g. "/index.html"
    std::string_view mime_type;    // from the file's extension, without parameters
    const unsigned char* payload;  // one complete Brotli stream
    std::size_t payload_size;
    std::size_t size;              // the file's size once decompressed
};

// The generated table, sorted by `path` in byte order with no duplicates.
std::span<const AssetEntry> embedded_asset_table();

// The bridge bootstrap script (web/src/bridge/bootstrap.js) as plain text, for
// the shell to install as a user script at document start. The bytes are
// followed by a NUL, so `data()` is also a C string.
std::string_view bridge_bootstrap_script();

}  // namespace talix::shell::assets
