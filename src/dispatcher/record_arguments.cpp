#include "dispatcher/record_arguments.h"

#include <fmt/format.h>

#include "dispatcher/arguments.h"

namespace talix::dispatcher {

namespace {

std::string field_text(const json::Value& value, std::string_view key) {
    if (!value.is_string()) throw RecordMismatch(fmt::format("field `{}`: {}", key, detail::type_mismatch(value, "a string")));
    return value.get<std::string>();
}

std::vector<std::string> field_texts(const json::Value& value, std::string_view key) {
    if (!value.is_array())
        throw RecordMismatch(fmt::format("field `{}`: {}", key, detail::type_mismatch(value, "a sequence")));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string())
            throw RecordMismatch(
                fmt::format("field `{}`: element {}: {}", key, out.size(), detail::type_mismatch(element, "a string")));
        out.push_back(element.get<std::string>());
    }
    return out;
}

}  // namespace

RecordReader::RecordReader(const json::Value& value, std::string_view record_name, std::size_t field_count)
    : m_value(value) {
    if (value.is_array() && value.size() != field_count)
        throw RecordMismatch(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(),
                                         record_name, field_count));
    if (!value.is_array() && !value.is_object())
        throw RecordMismatch(fmt::format("invalid type: {}, expected struct {}", detail::kind_phrase(value), record_name));
}

const json::Value* RecordReader::next(std::string_view key) {
    if (m_value.is_array()) return &m_value[m_index++];
    const auto found = m_value.find(key);
    return found == m_value.end() ? nullptr : &*found;
}

std::string RecordReader::text(std::string_view key) {
    const json::Value* value = next(key);
    if (value == nullptr) throw RecordMismatch(fmt::format("missing field `{}`", key));
    return field_text(*value, key);
}

std::vector<std::string> RecordReader::texts(std::string_view key) {
    const json::Value* value = next(key);
    if (value == nullptr) throw RecordMismatch(fmt::format("missing field `{}`", key));
    return field_texts(*value, key);
}

std::optional<std::string> RecordReader::optional_text(std::string_view key) {
    const json::Value* value = next(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return field_text(*value, key);
}

std::optional<std::vector<std::string>> RecordReader::optional_texts(std::string_view key) {
    const json::Value* value = next(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return field_texts(*value, key);
}

}  // namespace talix::dispatcher
