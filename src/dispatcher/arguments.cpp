#include "dispatcher/arguments.h"

#include <variant>

namespace talix::dispatcher {

std::string not_found_sentence(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string invalid_args_sentence(std::string_view command, std::string_view key, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key_sentence(std::string_view command, std::string_view key) {
    return invalid_args_sentence(command, key, fmt::format("command {} missing required key {}", command, key));
}

std::string bytes_payload_sentence(std::string_view command, std::string_view key) {
    return invalid_args_sentence(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key));
}

std::string state_not_managed_sentence(std::string_view command, std::string_view key) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. Register this state with the state registry "
        "before using this command.",
        key, command);
}

std::string app_missing_sentence(std::string_view command) {
    return fmt::format("Command {} was called without the application handle.", command);
}

std::string internal_failure_sentence(std::string_view command) {
    return fmt::format("Command {} failed with an unexpected internal error.", command);
}

namespace detail {

std::string_view kind_phrase(const json::Value& value) {
    switch (value.type()) {
        case json::Value::value_t::null: return "null";
        case json::Value::value_t::boolean: return "a boolean";
        case json::Value::value_t::number_integer:
        case json::Value::value_t::number_unsigned: return "an integer";
        case json::Value::value_t::number_float: return "a floating-point number";
        case json::Value::value_t::string: return "a string";
        case json::Value::value_t::array: return "an array";
        case json::Value::value_t::object: return "an object";
        case json::Value::value_t::binary:
            if (const auto text = json::number_text_of(value)) {
                return json::is_integer_text(*text) ? "an integer" : "a floating-point number";
            }
            if (json::byte_array_of(value) != nullptr) return "an array";
            return "binary data";
        case json::Value::value_t::discarded: break;
    }
    return "an unreadable value";
}

std::string type_mismatch(const json::Value& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", kind_phrase(value), expected);
}

std::string out_of_range(std::string_view expected) {
    return fmt::format("invalid value: integer out of range, expected {}", expected);
}

std::string describe_conversion_failure(const std::exception& error) {
    // A parse error inside a from_json quotes the text it was reading, which
    // is part of the argument; say only what went wrong.
    if (dynamic_cast<const nlohmann::json::parse_error*>(&error) != nullptr)
        return "invalid value: embedded JSON text does not parse";
    std::string_view message = error.what();
    // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
    if (dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr && message.starts_with("[json.exception.")) {
        const auto end = message.find("] ");
        if (end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    if (message.empty()) return describe_unknown_conversion_failure();
    return std::string(message);
}

std::string describe_unknown_conversion_failure() { return "invalid value: the value does not fit the argument's type"; }

}  // namespace detail

Result<const json::Value*> find_argument(const CallContext& call, std::string_view key) {
    if (std::holds_alternative<RawBody>(call.arguments)) return fail(bytes_payload_sentence(call.command, key));
    // The dispatcher reads a text before the command's parameters are taken.
    if (!std::holds_alternative<json::Value>(call.arguments)) return fail(internal_failure_sentence(call.command));
    const json::Value& arguments = std::get<json::Value>(call.arguments);
    if (!arguments.is_object()) return nullptr;
    // json::Value orders its keys with std::less<>, so the view is looked up
    // without building a std::string.
    const auto it = arguments.find(key);
    if (it == arguments.end()) return nullptr;
    return &*it;
}

Result<std::shared_ptr<AppHandle>> take_app(const CallContext& call) {
    if (!call.app) return fail(app_missing_sentence(call.command));
    return call.app;
}

}  // namespace talix::dispatcher
