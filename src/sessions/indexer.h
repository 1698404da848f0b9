// One transcript file into index rows: the turn parser of the four runtimes,
// the incremental pass of `index_file` (one transaction per pass, so a pass
// that fails half-way leaves nothing behind) and the small helpers other
// parts of the index use. No lock; any thread, on the caller's connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::sessions {

inline constexpr std::uint64_t MAX_LINE_BYTES = 262144;
inline constexpr std::string_view SYMLINK_REFUSED = "transcript symlink refused";
inline constexpr std::string_view NOT_A_TRANSCRIPT_FILE = "transcript is not a regular file";

struct ParsedTurn {
    std::string role;
    std::string text;
    std::optional<std::string> timestamp;
    std::optional<std::string> cwd;
    std::optional<std::string> model;
};

// A file's size and modification time: what tells that it has more to
// index. `changed` (the inode's change time) is kept beside them for a file
// that could not be read, which a change of its mode alone can make
// readable; it takes no part in the comparison.
struct Fingerprint {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t changed = 0;
    friend bool operator==(const Fingerprint& a, const Fingerprint& b) { return a.size == b.size && a.mtime == b.mtime; }
};

// "<runtime>:<path as text>".
[[nodiscard]] std::string session_key(std::string_view runtime, const std::filesystem::path& file);
[[nodiscard]] std::optional<ParsedTurn> parsed(std::string_view runtime, const json::Value& line);
// The text parts of `kinds` joined by newlines; with `injected_of` a
// runtime, the blocks that tool injects into a user's message are left out.
[[nodiscard]] std::string message_text(const json::Value& content, std::initializer_list<std::string_view> kinds,
                                       std::string_view injected_of = {});
// One transcript line as JSON; none when it does not parse.
[[nodiscard]] std::optional<json::Value> parse_line(std::string_view bytes);
[[nodiscard]] Result<Fingerprint> fingerprint(const std::filesystem::path& file);
// The same for a path already held as text, without making a path of it.
[[nodiscard]] Result<Fingerprint> fingerprint(const char* file);
[[nodiscard]] Result<void> mark_file_error(storage::Connection& db, std::string_view runtime,
                                           const std::filesystem::path& file, std::string_view reason);
[[nodiscard]] std::string thread_id(std::string_view key);

// Indexes what the file gained since the last pass, at most `budget` bytes;
// the bytes the offset moved over.
[[nodiscard]] Result<std::uint64_t> index_file(storage::Connection& db, std::string_view runtime,
                                               const std::filesystem::path& file, std::uint64_t budget);

}  // namespace talix::sessions
