#include "ruvek/types/tool_records.h"

namespace talix::ruvek::types {

using dispatcher::field;
using dispatcher::Presence;

ProviderToolDefinition provider_definition(const RuvekToolSpec& spec) {
    return ProviderToolDefinition{.name = spec.tool_id, .description = spec.description,
                                  .parameters = spec.parameter_schema};
}

const dispatcher::RecordTable& record_table(const RuvekToolPermissionUpdate*) {
    using R = RuvekToolPermissionUpdate;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::tool_id>("toolId", Presence::required),
        field<&R::enabled>("enabled", Presence::required),
        field<&R::approval_mode>("approvalMode", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekToolPermissionUpdate", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekSkillInput*) {
    using R = RuvekSkillInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::skill_id>("skillId", Presence::optional),
        field<&R::name>("name", Presence::required),
        field<&R::trigger_description>("triggerDescription", Presence::required),
        field<&R::markdown>("markdown", Presence::required),
        field<&R::tool_allowlist>("toolAllowlist", Presence::defaulted),
        field<&R::enabled>("enabled", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekSkillInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

json::Ordered to_json(const RuvekSkillInput& value) { return dispatcher::to_ordered(value); }

}  // namespace talix::ruvek::types
