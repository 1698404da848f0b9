// The content type of an interface file, chosen by its extension. Shared by
// the build-time table generator and the program. Pure; any thread.
#pragma once

#include <string_view>

namespace talix::shell::assets {

inline constexpr std::string_view FALLBACK_MIME_TYPE = "application/octet-stream";

// The MIME type for `path` (a file name or a path with "/" separators), by the
// extension of its last segment, compared ASCII case-insensitively. Files
// without a known extension get FALLBACK_MIME_TYPE.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace talix::shell::assets
