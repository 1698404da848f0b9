// The owner's sensitivity marks and local publisher grants. A mark makes
// every version of a skill sensitive (and its binding version explicitly so)
// and removes its installed copies; an unmark clears the binding version
// only. A grant lets a node agent key that is active and carries
// "skills:publish" publish skills from this computer for one runtime. No
// transaction: each write stands by itself, so a failure after the first
// write leaves what was written. Caller's connection and thread; no lock.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::skills_catalog {

inline constexpr std::string_view PUBLISH_SCOPE = "skills:publish";
inline constexpr std::string_view SENSITIVITY_DETAIL = "owner classification";

// {"digest": binding digest, "id", "projections", "sensitive"}.
[[nodiscard]] Result<json::Value> set_sensitive(storage::Connection& db, std::string_view owner,
                                                std::string_view skill_id, bool sensitive, std::string_view actor);
// Records (or replaces) the key's grant for `runtime` with a "publisher.grant" receipt.
[[nodiscard]] Result<void> grant_local_publisher(storage::Connection& db, std::string_view owner,
                                                 std::string_view key_id, std::string_view runtime);
// Whether the key holds a grant on this computer (any runtime, any key state).
[[nodiscard]] Result<bool> local_publish_authorized(storage::Connection& db, std::string_view owner,
                                                    std::string_view key_id);

}  // namespace talix::skills_catalog
