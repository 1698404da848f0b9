// The gate every Codex and Claude Code run passes first: the executable
// resolved on PATH (absolute entries with an execute bit only), its version
// at or above the floor on every call, and, unless this very installation
// already passed for the model, the isolation probe: help flags, canaries,
// the full command line, and the outgoing request. Blocking; the caller's
// thread (a blocking worker).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ruvek/runtime_provider/bounded_process.h"

namespace talix::ruvek::runtime_provider {

// The version, help and full-command-line runs. Each answers and exits at
// once, but the real Claude Code needs about a second to start on an idle
// machine and took nearly two on a busy one (a build on the same cores): a
// few seconds would refuse a slow machine's tool as one that is not
// isolated. Only a tool that hangs meets the limit.
inline constexpr std::chrono::seconds GATE_RUN_LIMIT{15};
inline constexpr std::array<std::uint64_t, 3> CODEX_VERSION_FLOOR{0, 153, 4};
inline constexpr std::array<std::uint64_t, 3> CLAUDE_VERSION_FLOOR{2, 1, 263};

// The program a host would run for `program`: as given when it has a folder,
// else the first absolute PATH entry holding a regular file with an execute
// bit; none when nothing qualifies.
[[nodiscard]] std::optional<std::filesystem::path> resolve_executable(std::string_view program);

// The (major, minor, patch) of a trimmed --version text ("codex-cli X.Y.Z",
// "X.Y.Z (Claude Code)"); each part decimal digits with an optional "+",
// within 64 bits. None when the text does not have that form.
[[nodiscard]] std::optional<std::array<std::uint64_t, 3>> parse_tool_version(std::string_view runtime_id,
                                                                            std::string_view trimmed);

// Nothing when the trimmed version text passes the runtime's floor, else
// "Update <label> to use it with TALIX Core" (Codex prints its line).
[[nodiscard]] Result<void> check_version_floor(std::string_view runtime_id, std::string_view trimmed);

// The executable path to run, or the sentence of the failed step. The probe
// folders are made inside `probe_root` (a caller-owned private folder).
[[nodiscard]] Result<std::filesystem::path> assert_supported_version_binary(std::string_view runtime_id,
                                                                            std::string_view program,
                                                                            const std::filesystem::path& probe_root,
                                                                            const Guard& guard,
                                                                            std::string_view model);

}  // namespace talix::ruvek::runtime_provider
