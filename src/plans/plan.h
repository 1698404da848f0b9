// The Plan record (a titled piece of work saved from a Velmarr chat that a
// Coding session picks up) and its attachments, with their one JSON form:
// compact, every key in table order, absent values as null; read from an
// object (unknown keys skipped, a repeated key refused) or from an array of
// exactly 11 (plan) or 7 (attachment) values. Times are signed 64-bit
// milliseconds since the Unix epoch. The reader checks shapes and types only;
// the invariants of a stored plan are the store's (store.h). Pure values and
// functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::plans {

struct PlanAttachment {
    std::string id;
    std::string kind;
    std::string name;
    std::string mime_type;
    std::optional<std::string> bytes_path;
    std::optional<std::string> inline_data;
    std::int64_t created_at = 0;

    friend bool operator==(const PlanAttachment&, const PlanAttachment&) = default;
};
const dispatcher::RecordTable& record_table(const PlanAttachment*);

struct Plan {
    std::string id;
    std::string title;
    std::string body;
    std::string source_kind;
    std::string source_id;
    std::vector<PlanAttachment> attachments;
    std::string status;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> picked_up_by;
    std::optional<std::int64_t> picked_up_at;

    friend bool operator==(const Plan&, const Plan&) = default;
};
const dispatcher::RecordTable& record_table(const Plan*);

// One whole JSON text holding one plan; the error ends with the line and
// column of the fault.
[[nodiscard]] Result<Plan> read_plan_text(std::string_view text);
// An already parsed value (a command argument).
[[nodiscard]] Result<Plan> read_plan_value(const json::Value& value);
// The compact text; fails only for a text that is not valid UTF-8.
[[nodiscard]] Result<std::string> plan_json(const Plan& plan);

// For the command layer: the reader's error becomes the argument error.
void from_json(const json::Value& value, Plan& out);
void to_json(json::Ordered& out, const Plan& plan);

}  // namespace talix::plans
