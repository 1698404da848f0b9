// Each account's execution policy for native runtime turns: whether local
// dispatch is allowed, the tools' access level, the memory test and the
// folders hidden during it. Stored as one strict JSON text per account in the
// workspace database (table velmarr_execution_policy). Every operation takes
// its own or the caller's connection; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "storage/sqlite.h"

namespace talix::velmarr::execution_policy {

inline constexpr std::size_t MAX_EXCLUDED_SOURCES = 64;

struct VelmarrExecutionPolicy {
    bool dispatch_enabled = true;
    std::string access = "full";
    bool memory_test = false;
    std::vector<std::string> excluded_sources;

    bool operator==(const VelmarrExecutionPolicy&) const = default;
};

// Four required keys ("dispatchEnabled", "access", "memoryTest",
// "excludedSources"), unknown and repeated keys refused, or an array of
// exactly four values in that order.
const dispatcher::RecordTable& record_table(const VelmarrExecutionPolicy*);
// The reader of command arguments.
void from_json(const json::Value& value, VelmarrExecutionPolicy& out);

// Creates the table when missing; the database's error text otherwise.
[[nodiscard]] Result<void> schema(storage::Connection& connection);
// The account's policy; the defaults when it has none. A stored text the
// strict reader refuses: "Invalid Velmarr permission settings.".
[[nodiscard]] Result<VelmarrExecutionPolicy> load_with_conn(storage::Connection& connection,
                                                            std::string_view account_ref);
// "Invalid Velmarr permission policy." for another access text or more than
// 64 sources; "Excluded sources must be absolute folder paths." for a source
// that is relative or "/".
[[nodiscard]] Result<void> validate(const VelmarrExecutionPolicy& policy);
// Validates and replaces the account's row.
[[nodiscard]] Result<void> write_policy(storage::Connection& connection, std::string_view account_ref,
                                        const VelmarrExecutionPolicy& policy);
// True when `source` is listed already or the list has room for it.
[[nodiscard]] Result<bool> has_room_to_exclude_source(storage::Connection& connection, std::string_view account_ref,
                                                      std::string_view source);
// Appends `source` unless listed, in one immediate transaction, so an
// exclusion and a concurrent save or exclusion of the same account never
// overwrite each other. "exclusion limit reached" at 64 sources.
[[nodiscard]] Result<void> exclude_source_after_import(storage::Connection& connection, std::string_view account_ref,
                                                       std::string_view source);

}  // namespace talix::velmarr::execution_policy
