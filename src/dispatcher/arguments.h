// Taking one declared parameter of a command out of a call: JSON arguments
// converted to their C++ types, the application handle and managed states,
// with the error sentences the interface receives. Pure functions over the
// call; any thread. Error texts name keys and types, never argument values.
//
// Conversion is strict for the types handled here (booleans, integers of
// every width with range checks, floating point, text, json values, vectors
// and optionals of these); every other type goes through nlohmann's from_json,
// which the owning subsystem defines. Such a from_json reports a mismatch by
// throwing (nlohmann's own exceptions or any std::exception); its message
// becomes the error's detail, so it must not repeat the value it rejects.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/invocation.h"
#include "dispatcher/state_registry.h"

namespace talix::dispatcher {

class Completion;

// What a parameter sees of the call being dispatched.
struct CallContext {
    std::string_view command;
    const Arguments& arguments;
    const std::shared_ptr<AppHandle>& app;
    const StateRegistry& states;
    // The call's deferred answer, for a command that takes one; it is moved
    // out only when the command function starts.
    Completion* completion = nullptr;
};

// ------------------------------------------------------------ sentences

// "Command {name} not found": the answer to a call no command takes.
std::string not_found_sentence(std::string_view name);
// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args_sentence(std::string_view command, std::string_view key, std::string_view detail);
// The invalid-args sentence for a key absent from the arguments.
std::string missing_key_sentence(std::string_view command, std::string_view key);
// The invalid-args sentence for a JSON argument asked of a raw byte body.
std::string bytes_payload_sentence(std::string_view command, std::string_view key);
// "state not managed for field `{key}` on command `{command}`" and a request
// to register the state first.
std::string state_not_managed_sentence(std::string_view command, std::string_view key);
// The call carried no application handle (a shell fault).
std::string app_missing_sentence(std::string_view command);
// A command ended by an exception instead of a result or an error sentence.
std::string internal_failure_sentence(std::string_view command);

// ------------------------------------------------------------ conversion

namespace detail {

// "null", "a boolean", "an integer", "a number", "a string", "an array", "an object".
std::string_view kind_phrase(const json::Value& value);
// "invalid type: {found kind}, expected {expected}"
std::string type_mismatch(const json::Value& value, std::string_view expected);
// "invalid value: integer out of range, expected {expected}"
std::string out_of_range(std::string_view expected);
// The detail of an exception thrown by a from_json.
std::string describe_conversion_failure(const std::exception& error);
std::string describe_unknown_conversion_failure();

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

template <class T>
inline constexpr bool is_json_value = std::is_same_v<T, json::Value> || std::is_same_v<T, json::Ordered>;

template <std::integral T>
std::string integer_expectation() {
    return fmt::format("an integer from {} to {}", std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

}  // namespace detail

// Converts one JSON value to T; the error is the mismatch detail (without the
// invalid-args prefix). JSON null is a mismatch unless T is a JSON value type
// or an optional.
template <class T>
Result<T> convert_argument(const json::Value& value) {
    if constexpr (std::is_same_v<T, json::Value>) {
        return value;
    } else if constexpr (std::is_same_v<T, json::Ordered>) {
        return json::Ordered(value);
    } else if constexpr (detail::is_optional<T>) {
        if (value.is_null()) return T{};
        auto inner = convert_argument<typename T::value_type>(value);
        if (!inner) return fail(std::move(inner).error());
        return T(std::move(*inner));
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) return fail(detail::type_mismatch(value, "a boolean"));
        return value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        static_assert(!std::is_same_v<T, char>, "take text as std::string, not char");
        if (const auto text = json::number_text_of(value); text && json::is_integer_text(*text)) {
            return fail(detail::out_of_range(detail::integer_expectation<T>()));
        }
        if (!value.is_number_integer()) return fail(detail::type_mismatch(value, detail::integer_expectation<T>()));
        const bool fits = value.is_number_unsigned()
                              ? std::in_range<T>(value.get<json::Value::number_unsigned_t>())
                              : std::in_range<T>(value.get<json::Value::number_integer_t>());
        if (!fits) return fail(detail::out_of_range(detail::integer_expectation<T>()));
        return value.is_number_unsigned() ? static_cast<T>(value.get<json::Value::number_unsigned_t>())
                                          : static_cast<T>(value.get<json::Value::number_integer_t>());
    } else if constexpr (std::is_floating_point_v<T>) {
        const auto read = json::number_as_double(value);
        if (!read) return fail(detail::type_mismatch(value, "a number"));
        const double number = *read;
        if constexpr (sizeof(T) < sizeof(double)) {
            if (number > std::numeric_limits<T>::max() || number < std::numeric_limits<T>::lowest())
                return fail(detail::out_of_range("a number within single precision"));
        }
        return static_cast<T>(number);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) return fail(detail::type_mismatch(value, "a string"));
        return value.get_ref<const std::string&>();
    } else if constexpr (detail::is_vector<T>) {
        // Bytes the call carried as a byte array (see read_arguments_text).
        if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
            if (const auto* bytes = json::byte_array_of(value)) return *bytes;
        if (!value.is_array()) return fail(detail::type_mismatch(value, "an array"));
        T out;
        out.reserve(value.size());
        std::size_t index = 0;
        for (const auto& element : value) {
            auto converted = convert_argument<typename T::value_type>(element);
            if (!converted) return fail(fmt::format("element {}: {}", index, converted.error()));
            out.push_back(std::move(*converted));
            ++index;
        }
        return out;
    } else {
        // A record, enumeration or other type of the owning subsystem. Its
        // reader describes a null as it describes any other mismatch ("invalid
        // type: null, expected struct AgentInput"); a reader that would take
        // null is still refused, since only a free JSON value may be null.
        try {
            T converted = value.get<T>();
            if (value.is_null()) return fail(detail::type_mismatch(value, "a value"));
            return converted;
        } catch (const std::exception& error) {
            return fail(detail::describe_conversion_failure(error));
        } catch (...) {
            return fail(detail::describe_unknown_conversion_failure());
        }
    }
}

// ------------------------------------------------------------ taking

// The value under `key`: the bytes-payload error for a raw body, null when
// the arguments have no such key (or are not an object).
Result<const json::Value*> find_argument(const CallContext& call, std::string_view key);

// A required JSON argument.
template <class T>
Result<T> take_required(const CallContext& call, std::string_view key) {
    const json::Value* value = TRY(find_argument(call, key));
    if (value == nullptr) return fail(missing_key_sentence(call.command, key));
    auto converted = convert_argument<T>(*value);
    if (!converted) return fail(invalid_args_sentence(call.command, key, converted.error()));
    return converted;
}

// An optional JSON argument: none when the key is absent or holds null.
template <class T>
Result<std::optional<T>> take_optional(const CallContext& call, std::string_view key) {
    const json::Value* value = TRY(find_argument(call, key));
    if (value == nullptr || value->is_null()) return std::optional<T>();
    auto converted = convert_argument<T>(*value);
    if (!converted) return fail(invalid_args_sentence(call.command, key, converted.error()));
    return std::optional<T>(std::move(*converted));
}

// The application handle of the call.
Result<std::shared_ptr<AppHandle>> take_app(const CallContext& call);

// A managed state registered under exactly the type T.
template <class T>
Result<std::shared_ptr<T>> take_state(const CallContext& call, std::string_view key) {
    std::shared_ptr<T> state = call.states.get<T>();
    if (!state) {
        if (auto reason = call.states.missing_reason()) return fail(std::move(*reason));
        return fail(state_not_managed_sentence(call.command, key));
    }
    return state;
}

}  // namespace talix::dispatcher
