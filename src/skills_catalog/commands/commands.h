// The catalog's commands for the interface. Each is thin: the dispatcher
// decodes its arguments in table order, and one job on the blocking pool runs
// the command's one catalog operation through catalog_worker, which opens the
// owner connection first (so a signed-out call is refused before any
// argument is examined) and answers with the operation's key-sorted JSON or
// its error text unchanged. The commands keep no state. Any thread.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"

namespace talix::skills_catalog {

[[nodiscard]] Result<json::Value> snapshot_blocking(bool force_import);
[[nodiscard]] Result<json::Value> preview_blocking(std::string kind, std::string id, std::string digest);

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
