// Where the build put the pinned coding-agent tools that tests and
// benchmarks run. The build passes their folders as TALIX_CLAUDE_CLI and
// TALIX_CODEX_CLI to some files only; a file without them finds no tool.
// What follows has internal linkage, so each file reads its own folders.
#pragma once

#include <filesystem>
#include <string_view>

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif
#ifndef TALIX_CODEX_CLI
#define TALIX_CODEX_CLI ""
#endif

namespace talix::test {
namespace {

// The pinned Claude Code's program, or the pinned Codex's script (run with
// node); empty when the build names no folder for it.
[[maybe_unused]] std::filesystem::path pinned_cli(bool claude) {
    const std::string_view folder = claude ? TALIX_CLAUDE_CLI : TALIX_CODEX_CLI;
    if (folder.empty()) return {};
    return claude ? std::filesystem::path(folder) / "claude"
                  : std::filesystem::path(folder) / "@openai" / "codex" / "bin" / "codex.js";
}

// Whether that tool is installed where the build says.
[[maybe_unused]] bool pinned_cli_installed(bool claude) {
    const std::filesystem::path tool = pinned_cli(claude);
    return !tool.empty() && std::filesystem::exists(tool);
}

}  // namespace
}  // namespace talix::test
