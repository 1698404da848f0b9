#include "ruvek/tools/argument_schema.h"

#include <string>
#include <string_view>

namespace talix::ruvek::tools {
namespace {

// Whether `value` is of the named JSON kind; unknown names are not tested.
bool matches_type(std::string_view type, const json::Value& value) {
    if (type == "null") return value.is_null();
    if (type == "boolean") return value.is_boolean();
    if (type == "string") return value.is_string();
    if (type == "number") return value.is_number();
    // The reader keeps 1.0 as a float, so only numbers written as integers pass.
    if (type == "integer") return value.is_number_integer();
    if (type == "array") return value.is_array();
    if (type == "object") return value.is_object();
    return true;
}

}  // namespace

Result<void> validate_tool_arguments_schema(const json::Value& schema, const json::Value& arguments) {
    if (!arguments.is_object()) return fail("Tool arguments must be a JSON object");

    static const json::Value no_properties = json::Value::object();
    const json::Value* properties = &no_properties;
    if (schema.is_object()) {
        const auto found = schema.find("properties");
        if (found != schema.end() && found->is_object()) properties = &*found;
    }

    // Value objects iterate their keys in ascending byte order.
    if (schema.is_object()) {
        const auto additional = schema.find("additionalProperties");
        if (additional != schema.end() && additional->is_boolean() && !additional->get<bool>()) {
            for (const auto& [key, value] : arguments.items()) {
                if (!properties->contains(key))
                    return fail("Tool arguments contain unsupported property '" + key + "'");
            }
        }
        const auto required = schema.find("required");
        if (required != schema.end() && required->is_array()) {
            for (const json::Value& name : *required) {
                if (!name.is_string()) continue;
                if (!arguments.contains(name.get_ref<const std::string&>()))
                    return fail("Tool arguments are missing required property '" +
                                name.get_ref<const std::string&>() + "'");
            }
        }
    }

    for (const auto& [key, value] : arguments.items()) {
        const auto entry = properties->find(key);
        if (entry == properties->end() || !entry->is_object()) continue;
        const auto type = entry->find("type");
        if (type != entry->end() && type->is_string() &&
            !matches_type(type->get_ref<const std::string&>(), value))
            return fail("Tool property '" + key + "' has the wrong JSON type");
        const auto allowed = entry->find("enum");
        if (allowed != entry->end() && allowed->is_array()) {
            bool found = false;
            for (const json::Value& candidate : *allowed) {
                if (candidate == value) {
                    found = true;
                    break;
                }
            }
            if (!found) return fail("Tool property '" + key + "' is outside its allowed values");
        }
    }
    return {};
}

}  // namespace talix::ruvek::tools
