// The catalog's commands for the interface. Each is thin: the dispatcher
// decodes its arguments in table order, and one job on the blocking pool runs
// the command's one catalog operation through catalog_worker, which opens the
// owner connection first (so a signed-out call is refused before any
// argument is examined) and answers with the operation's key-sorted JSON or
// its error text unchanged. The commands keep no state. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"

namespace talix::skills_catalog {

[[nodiscard]] Result<json::Value> snapshot_blocking(bool force_import);
[[nodiscard]] Result<json::Value> preview_blocking(std::string kind, std::string id, std::string digest);
[[nodiscard]] Result<json::Value> review_blocking(std::string kind, std::string id, std::string digest,
                                                  std::int64_t expected_revision, bool approve);
[[nodiscard]] Result<json::Value> activate_blocking(std::string id, std::string digest,
                                                    std::int64_t expected_revision);
// Revoke and withdraw alike: {"projections", "state": "withdrawn"}.
[[nodiscard]] Result<json::Value> revoke_blocking(std::string id, std::int64_t expected_revision);
[[nodiscard]] Result<json::Value> rollback_blocking(std::string id, std::string runtime);
[[nodiscard]] Result<json::Value> materialize_blocking(std::string id, std::string runtime);
[[nodiscard]] Result<json::Value> set_sensitive_blocking(std::string id, bool sensitive);
[[nodiscard]] Result<void> grant_blocking(std::string key_id, std::string runtime);

// For the local control channel: the withdrawal and the mark act as
// "agent:<name>" when a name is given, else as "owner".
[[nodiscard]] Result<json::Value> local_withdraw(std::string_view skill_id, const std::optional<std::string>& agent);
[[nodiscard]] Result<json::Value> local_set_sensitive(std::string_view skill_id, bool sensitive,
                                                      const std::optional<std::string>& agent);
[[nodiscard]] Result<std::optional<std::string>> local_current_sensitivity_digest(std::string_view skill_id);

// Runs one catalog operation as the commands' job: a failure thrown by the
// operation becomes its description as the error text.
template <class Operation>
Result<json::Value> catalog_worker(Operation&& operation) {
    try {
        return operation();
    } catch (const std::exception& error) {
        return fail(std::string(error.what()));
    } catch (...) {
        return fail("catalog job failed");
    }
}

dispatcher::CommandTable command_table();

}  // namespace talix::skills_catalog
