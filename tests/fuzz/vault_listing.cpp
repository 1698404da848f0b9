// Fuzz target: the reader of a remote vault's file listing
// (memory/vault/note_index.h), which comes from the other machine. Every path
// it hands on is a trimmed, non-empty line of the listing that lies under the
// root and has no ".." segment, and there are at most 500 of them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "memory/vault/note_index.h"
#include "workspace/workspace_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using talix::fuzz::check;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    // The first line is the root; the rest is the listing.
    const std::size_t lf = raw.find('\n');
    const std::string_view root = lf == std::string_view::npos ? raw : raw.substr(0, lf);
    const std::string_view listing = lf == std::string_view::npos ? std::string_view() : raw.substr(lf + 1);
    const auto paths = talix::memory::vault::remote_listing_paths(listing, root);
    check(paths.size() <= talix::memory::vault::NOTE_LIMIT, "more than 500 paths");
    for (const std::string& path : paths) {
        check(!path.empty(), "an empty path");
        check(listing.find(path) != std::string_view::npos, "a path that is not part of the listing");
        check(talix::workspace::path_is_under_root(path, root), "a path outside the root");
        check(("/" + path + "/").find("/../") == std::string::npos, "a path with a parent segment");
    }
    return 0;
}
