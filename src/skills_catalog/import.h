// The built-in import: each folder of <workspace root>/skills with a
// top-level SKILL.md becomes a "native_import" skill of the owner. A new
// folder is published at once, an edited one becomes a pending version with
// one "import.edited" receipt, and a folder that cannot be imported leaves a
// once-only "import.rejected" receipt. Nothing is deleted. Runs on the
// caller's thread and connection (workspace initialisation, start-up, a
// catalog operation's blocking worker) and opens no transaction of its own.
//
// Lock order: IMPORT_CACHE's lock is a leaf, held only for the look-up and
// for the store of one fingerprint, never during the import itself.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "skills_catalog/records.h"

namespace talix::storage {
class Connection;
}

namespace talix::skills_catalog::import {

inline constexpr std::string_view NATIVE_IMPORT_ACTOR = "talix-native-import";
inline constexpr std::string_view POISONED_IMPORT_CACHE = "poisoned lock: another task failed inside";

// The fingerprints of the last successful import, by (owner account
// reference, skills folder path). In memory only.
struct ImportCache {
    PoisonableMutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> fingerprints;
};
inline ImportCache IMPORT_CACHE;

// Imports each folder of <root>/skills that holds a SKILL.md into the
// account's catalog. `database` is null while the workspace database is not
// built (nothing is imported then).
[[nodiscard]] Result<void> import_native(storage::Connection* database, std::string_view owner_account_ref,
                                         const std::filesystem::path& root);

// import_native unless the skills folder's fingerprint equals the one of the
// last successful import for this owner (or `force`).
[[nodiscard]] Result<void> import_native_if_changed(storage::Connection& database, std::string_view owner_account_ref,
                                                    const std::filesystem::path& root, bool force);

// Adds the regular files under `dir` (at most 64, each at most 262144 bytes,
// UTF-8, safe paths relative to `base`); links and other entries refuse.
[[nodiscard]] Result<void> gather(const std::filesystem::path& base, const std::filesystem::path& dir,
                                  std::vector<SkillFile>& files);

// The lower-case hex SHA-256 of the sorted [path, mtime ns, size] entries of
// every entry under `skills` (links described, not followed); "[]" hashed
// when the folder is missing. Reads no file contents.
[[nodiscard]] Result<std::string> import_fingerprint(const std::filesystem::path& skills);

}  // namespace talix::skills_catalog::import
