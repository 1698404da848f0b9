#include "plans/plan.h"

namespace talix::plans {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

const RecordTable& record_table(const PlanAttachment*) {
    static constexpr FieldRow FIELDS[] = {
        field<&PlanAttachment::id>("id", Presence::required),
        field<&PlanAttachment::kind>("kind", Presence::required),
        field<&PlanAttachment::name>("name", Presence::required),
        field<&PlanAttachment::mime_type>("mimeType", Presence::required),
        field<&PlanAttachment::bytes_path>("bytesPath", Presence::optional),
        field<&PlanAttachment::inline_data>("inlineData", Presence::optional),
        field<&PlanAttachment::created_at>("createdAt", Presence::required),
    };
    static constexpr RecordTable TABLE{"PlanAttachment", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const Plan*) {
    // `attachments` may be left out of an object (an empty list) but not out
    // of the array form, which names every value.
    static constexpr FieldRow FIELDS[] = {
        field<&Plan::id>("id", Presence::required),
        field<&Plan::title>("title", Presence::required),
        field<&Plan::body>("body", Presence::required),
        field<&Plan::source_kind>("sourceKind", Presence::required),
        field<&Plan::source_id>("sourceId", Presence::required),
        field<&Plan::attachments>("attachments", Presence::optional),
        field<&Plan::status>("status", Presence::required),
        field<&Plan::created_at>("createdAt", Presence::required),
        field<&Plan::updated_at>("updatedAt", Presence::required),
        field<&Plan::picked_up_by>("pickedUpBy", Presence::optional),
        field<&Plan::picked_up_at>("pickedUpAt", Presence::optional),
    };
    static constexpr RecordTable TABLE{"Plan", FIELDS, UnknownKeys::skip};
    return TABLE;
}

Result<Plan> read_plan_text(std::string_view text) { return dispatcher::read_text<Plan>(text); }

Result<Plan> read_plan_value(const json::Value& value) { return dispatcher::read_value<Plan>(value); }

Result<std::string> plan_json(const Plan& plan) { return dispatcher::write_text(plan); }

void from_json(const json::Value& value, Plan& out) { out = dispatcher::read_or_throw<Plan>(value); }

void to_json(json::Ordered& out, const Plan& plan) { out = dispatcher::to_ordered(plan); }

}  // namespace talix::plans
