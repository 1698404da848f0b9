// The workspace's default memory vault, created once by the workspace
// initialisation, and the two things that make any local folder usable as a
// vault: its `.obsidian` folder and the starter index note. Called on the
// caller's thread, over the caller's connection.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::memory {

inline constexpr std::string_view STARTER_NOTE_NAME = "TALIX OS Context Index.md";
// Twelve lines, each ended by a line feed: 200 bytes.
inline constexpr std::string_view STARTER_NOTE =
    "# TALIX OS Context Index\n"
    "\n"
    "#talix #context\n"
    "\n"
    "This vault is the shared context layer for connected TALIX OS agents and machines.\n"
    "\n"
    "## Core Links\n"
    "\n"
    "- [[Agents]]\n"
    "- [[Machines]]\n"
    "- [[Projects]]\n"
    "- [[Receipts]]\n";

// Stores the default vault record and makes its folder when the workspace has
// no "default" row; does nothing at all when it has one, even when that
// vault's folder is gone. The row is written last, so a failed first run is
// retried by the next initialisation.
[[nodiscard]] Result<void> ensure_default_memory_vault(storage::Connection& db, const std::filesystem::path& root);

// Creates <folder>/.obsidian (with missing parents) and writes the starter
// note when the folder has none. An existing note is never read or replaced.
[[nodiscard]] Result<void> ensure_obsidian_vault_files(const std::filesystem::path& folder);

}  // namespace talix::memory
