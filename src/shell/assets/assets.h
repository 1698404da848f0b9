// Serving the interface out of the asset table: a request path is resolved to
// an entry by the shell's serving rules and its payload is decompressed on
// every request. Nothing here touches the file system. Stateless; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/assets/asset_table.h"

namespace talix::shell::assets {

// A file ready to answer a request.
struct ServedAsset {
    std::string bytes;           // the decompressed file
    std::string_view mime_type;  // the entry's content type (static storage)
    std::string_view path;       // the entry that answered, e.g. "/index.html"
};

// Step 1 of the serving rules: removes one trailing "/", decodes percent
// escapes, then maps "" to "index.html" and drops one leading "/". Refuses a
// "%" that is not followed by two hex digits, and a decoded path holding a NUL
// byte or bytes that are not well-formed UTF-8 (overlong forms, surrogates and
// code points past U+10FFFF included); such a path is answered with an error,
// not with the start page.
[[nodiscard]] Result<std::string> normalize_request_path(std::string_view request_path);

// The entry stored under `key` (which begins with "/"), or nullptr. `table`
// must be sorted by path in byte order, as the generated table is.
[[nodiscard]] const AssetEntry* find_asset(std::span<const AssetEntry> table, std::string_view key);

// Steps 1 and 2: the first entry found for the path, the path + ".html", the
// path + "/index.html", then "index.html". Errors when the path is refused or
// when the table has no start page at all.
[[nodiscard]] Result<const AssetEntry*> resolve_asset(std::span<const AssetEntry> table,
                                                      std::string_view request_path);

// The entry's file bytes. Errors when the payload is not one complete Brotli
// stream that decodes to exactly `entry.size` bytes.
[[nodiscard]] Result<std::string> decompress_asset(const AssetEntry& entry);

// The whole answer for a request path (the URI's path only, without query or
// fragment), from `table` or from the embedded table.
[[nodiscard]] Result<ServedAsset> serve_asset(std::span<const AssetEntry> table, std::string_view request_path);
[[nodiscard]] Result<ServedAsset> serve_asset(std::string_view request_path);

}  // namespace talix::shell::assets
