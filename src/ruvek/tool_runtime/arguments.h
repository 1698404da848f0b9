// Reading a tool call's arguments and bounding what a tool returns: the
// helpers the approval previews and the built-in tools share. Arguments that
// are not a JSON object count as an object without keys; texts are measured
// in UTF-8 bytes. Errors are sentences the callers return unchanged. Pure
// apart from reading files; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::ruvek::tool_runtime {

// What a built-in tool reads of a file: at most this many bytes.
inline constexpr std::size_t max_tool_read_bytes = 262144;
// Appended to text cut at its bound.
inline constexpr std::string_view truncation_marker = "\n[TALIX output truncated at the configured limit]";

// A present, non-blank string, trimmed, at most `max_bytes` after trimming.
[[nodiscard]] Result<std::string> required_string(const json::Value& arguments, std::string_view key,
                                                  std::size_t max_bytes);
// Nothing when absent; otherwise a string (possibly empty after trimming).
[[nodiscard]] Result<std::optional<std::string>> optional_string(const json::Value& arguments, std::string_view key,
                                                                 std::size_t max_bytes);
// A present string used exactly as passed (not trimmed, may be empty).
[[nodiscard]] Result<std::string> required_string_allow_empty(const json::Value& arguments, std::string_view key,
                                                              std::size_t max_bytes);
// A non-negative JSON integer; anything else is nothing, never an error.
std::optional<std::uint64_t> optional_u64(const json::Value& arguments, std::string_view key);

struct BoundedRead {
    std::string bytes;
    // More than max_tool_read_bytes existed; `bytes` holds the first ones.
    bool truncated = false;
};

// Reads at most max_tool_read_bytes + 1 bytes of the file.
[[nodiscard]] Result<BoundedRead> read_bounded_file(const std::filesystem::path& path);
// Reads from an open descriptor the same way (the caller keeps it open).
[[nodiscard]] Result<BoundedRead> read_bounded_fd(int fd);

// The bytes as UTF-8 text. A truncated buffer may end in an incomplete
// character, which is dropped; any other defect gives
// "<label> refused a non-UTF-8 or binary file".
[[nodiscard]] Result<std::string> bounded_utf8(std::string bytes, bool truncated, std::string_view label);

// The text, followed by the truncation marker when `truncated`.
std::string with_truncation_marker(std::string text, bool truncated);

// Cuts `text` to at most `max_bytes` at a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace talix::ruvek::tool_runtime
