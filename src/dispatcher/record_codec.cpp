#include "dispatcher/record_codec.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "dispatcher/arguments.h"

namespace talix::dispatcher {

// ------------------------------------------------------------ state

bool ReadState::fail(std::string message, Anchor anchor) {
    m_message = std::move(message);
    m_anchor = anchor;
    m_reversed_path.clear();
    return false;
}

void ReadState::enter_key(std::string_view key) { m_reversed_path.push_back(PathStep{std::string(key), 0, true}); }

void ReadState::enter_index(std::size_t index) { m_reversed_path.push_back(PathStep{{}, index, false}); }

std::vector<PathStep> ReadState::path() const { return {m_reversed_path.rbegin(), m_reversed_path.rend()}; }

// ------------------------------------------------------------ messages

std::string refused_text_prefix(std::string_view text) {
    constexpr std::size_t LIMIT = 24;
    std::size_t end = std::min(text.size(), LIMIT);
    // Step back to the start of a UTF-8 sequence so no character is split.
    if (end < text.size()) {
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
    std::string out;
    out.reserve(end + 3);
    for (char c : text.substr(0, end)) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
    if (end < text.size()) out.append("…");
    return out;
}

std::string invalid_type(const json::Value& value, std::string_view expectation) {
    return detail::type_mismatch(value, expectation);
}

std::string wire_description(const json::Value& value) {
    switch (value.type()) {
        case json::Value::value_t::null: return "null";
        case json::Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::Value::value_t::number_float:
            return fmt::format("floating point `{}`",
                               json::format_double(value.get<double>(), json::ExponentSign::negative_only));
        case json::Value::value_t::string: return "string";
        case json::Value::value_t::array: return "sequence";
        case json::Value::value_t::object: return "map";
        case json::Value::value_t::binary:
            // An integer beyond 64 bits kept as its digits: the peers' readers
            // hold it as a floating-point number.
            if (const auto text = json::number_text_of(value)) return fmt::format("floating point `{}`", *text);
            if (json::byte_array_of(value) != nullptr) return "sequence";
            return "bytes";
        case json::Value::value_t::discarded: break;
    }
    return "unit value";
}

std::string invalid_type(const json::Value& value, std::string_view expectation, Wording wording) {
    if (wording == Wording::standard) return detail::type_mismatch(value, expectation);
    return fmt::format("invalid type: {}, expected {}", wire_description(value), expectation);
}

namespace {

std::string expected_keys(const RecordTable& table) {
    std::string out;
    for (std::size_t i = 0; i < table.fields.size(); ++i) {
        if (i > 0) out.append(", ");
        fmt::format_to(std::back_inserter(out), "`{}`", table.fields[i].key);
    }
    return out;
}

std::string expected_texts(const EnumTable& table) {
    std::string out;
    for (std::size_t i = 0; i < table.texts.size(); ++i) {
        if (i > 0) out.append(", ");
        fmt::format_to(std::back_inserter(out), "`{}`", table.texts[i]);
    }
    return out;
}

bool unknown_variant(std::string_view text, const EnumTable& table, ReadState& state) {
    return state.fail(fmt::format("unknown variant `{}`, expected one of {}", refused_text_prefix(text),
                                  expected_texts(table)));
}

}  // namespace

// ------------------------------------------------------------ enumerations

bool read_enum_index(const json::Value& value, const EnumTable& table, std::size_t& index, ReadState& state) {
    const auto match = [&](std::string_view text) {
        for (std::size_t i = 0; i < table.texts.size(); ++i) {
            if (table.texts[i] == text) {
                index = i;
                return true;
            }
        }
        return false;
    };
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        return match(text) || unknown_variant(text, table, state);
    }
    if (value.is_object()) {
        if (value.size() != 1) {
            return state.fail(fmt::format("invalid value: {} members, expected {} as a map with a single key",
                                          value.size(), table.name));
        }
        const auto member = value.begin();
        if (!match(member.key())) return unknown_variant(member.key(), table, state);
        if (!member.value().is_null()) {
            state.fail(invalid_type(member.value(), fmt::format("null for the unit variant `{}`", member.key())));
            state.enter_key(member.key());
            return false;
        }
        return true;
    }
    return state.fail(invalid_type(value, fmt::format("{} as a string or a map with a single key", table.name)));
}

// ------------------------------------------------------------ records

bool read_record(const json::Value& value, void* record, const RecordTable& table, ReadState& state) {
    const std::size_t count = table.fields.size();
    if (value.is_object()) {
        if (table.unknown_keys == UnknownKeys::refuse) {
            for (const auto& [key, member] : value.items()) {
                const bool known = std::any_of(table.fields.begin(), table.fields.end(),
                                               [&](const FieldRow& field) { return field.key == key; });
                if (!known) {
                    state.fail(fmt::format("unknown field `{}`, expected one of {}", refused_text_prefix(key),
                                           expected_keys(table)),
                               Anchor::key_end);
                    state.enter_key(key);
                    return false;
                }
            }
        }
        const auto& members = value.get_ref<const json::Value::object_t&>();
        if (state.wording() == Wording::wire) {
            // The value's own order (names in byte order), as the peers' readers
            // visit a parsed object.
            for (const auto& [key, member] : members) {
                const auto field = std::find_if(table.fields.begin(), table.fields.end(),
                                                [&](const FieldRow& row) { return row.key == key; });
                if (field == table.fields.end()) continue;
                if (!field->read(member, record, state)) {
                    state.enter_key(field->key);
                    return false;
                }
            }
        }
        for (const FieldRow& field : table.fields) {
            if (state.wording() == Wording::wire) break;
            const auto found = members.find(field.key);
            if (found == members.end()) continue;
            if (!field.read(found->second, record, state)) {
                state.enter_key(field.key);
                return false;
            }
        }
        for (const FieldRow& field : table.fields) {
            if (field.presence == Presence::required && !members.contains(field.key)) {
                return state.fail(fmt::format("missing field `{}`", field.key));
            }
        }
        return true;
    }
    if (value.is_array()) {
        const std::size_t size = value.size();
        for (std::size_t i = 0; i < count; ++i) {
            const FieldRow& field = table.fields[i];
            if (i >= size) {
                if (field.presence == Presence::defaulted) continue;
                return state.fail(
                    fmt::format("invalid length {}, expected struct {} with {} elements", i, table.name, count));
            }
            if (!field.read(value[i], record, state)) {
                state.enter_index(i);
                return false;
            }
        }
        if (size > count) {
            if (state.from_text()) {
                state.fail("trailing characters", Anchor::element_start);
                state.enter_index(count);
                return false;
            }
            return state.fail(fmt::format("invalid length {}, expected fewer elements in array", size));
        }
        return true;
    }
    return state.fail(invalid_type(value, fmt::format("struct {}", table.name), state.wording()));
}

namespace {
bool left_out(const FieldRow& field, const void* record) {
    return field.presence == Presence::omitted_when_absent && field.absent(record);
}
}  // namespace

bool write_record(std::string& out, const void* record, const RecordTable& table) {
    out.push_back('{');
    bool first = true;
    for (const FieldRow& field : table.fields) {
        if (left_out(field, record)) continue;
        if (!first) out.push_back(',');
        first = false;
        // Keys are the table's own ASCII names: no escaping needed.
        out.push_back('"');
        out.append(field.key);
        out.append("\":");
        if (!field.write(out, record)) return false;
    }
    out.push_back('}');
    return true;
}

json::Ordered record_ordered(const void* record, const RecordTable& table) {
    json::Ordered out = json::Ordered::object();
    for (const FieldRow& field : table.fields) {
        if (!left_out(field, record)) out.emplace(std::string(field.key), field.ordered(record));
    }
    return out;
}

json::Value record_plain(const void* record, const RecordTable& table) {
    json::Value out = json::Value::object();
    auto& members = out.get_ref<json::Value::object_t&>();
    for (const FieldRow& field : table.fields) {
        if (!left_out(field, record)) members.emplace(std::string(field.key), field.plain(record));
    }
    return out;
}

// ------------------------------------------------------------ scalar codecs

namespace codec_detail {

bool read_text(const json::Value& value, std::string& out, ReadState& state) {
    if (!value.is_string()) return state.fail(invalid_type(value, "a string", state.wording()));
    out = value.get_ref<const std::string&>();
    return true;
}

bool read_bool(const json::Value& value, bool& out, ReadState& state) {
    if (!value.is_boolean()) return state.fail(invalid_type(value, "a boolean", state.wording()));
    out = value.get<bool>();
    return true;
}

bool read_i64(const json::Value& value, std::int64_t& out, ReadState& state) {
    if (state.wording() == Wording::wire) {
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (!std::in_range<std::int64_t>(number)) {
                return state.fail(fmt::format("invalid value: integer `{}`, expected i64", number));
            }
            out = static_cast<std::int64_t>(number);
            return true;
        }
        if (value.is_number_integer()) {
            out = value.get<std::int64_t>();
            return true;
        }
        return state.fail(invalid_type(value, "i64", Wording::wire));
    }
    constexpr std::string_view EXPECTED = "a 64-bit signed integer";
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (!std::in_range<std::int64_t>(number)) return state.fail(detail::out_of_range(EXPECTED));
        out = static_cast<std::int64_t>(number);
        return true;
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return true;
    }
    if (const auto text = json::number_text_of(value); text && json::is_integer_text(*text)) {
        return state.fail(detail::out_of_range(EXPECTED));
    }
    return state.fail(invalid_type(value, EXPECTED));
}

bool read_u64(const json::Value& value, std::uint64_t& out, ReadState& state) {
    constexpr std::string_view EXPECTED = "a non-negative 64-bit integer";
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return true;
    }
    if (value.is_number_integer()) {
        // Values built in code hold signed integers even when not negative.
        const auto number = value.get<std::int64_t>();
        if (number < 0) return state.fail(detail::out_of_range(EXPECTED));
        out = static_cast<std::uint64_t>(number);
        return true;
    }
    if (const auto text = json::number_text_of(value); text && json::is_integer_text(*text)) {
        return state.fail(detail::out_of_range(EXPECTED));
    }
    return state.fail(invalid_type(value, EXPECTED));
}

bool read_f64(const json::Value& value, double& out, ReadState& state) {
    // A number kept as text (an integer beyond 64 bits) reads as its double.
    const auto number = json::number_as_double(value);
    if (!number) return state.fail(invalid_type(value, "a number"));
    out = *number;
    return true;
}

bool write_f64(std::string& out, double value) {
    out.append(json::format_double(value, json::ExponentSign::negative_only));
    return true;
}

std::string integer_out_of_range(std::string_view expectation) { return detail::out_of_range(expectation); }

bool write_value(std::string& out, const json::Value& value) {
    const json::WriteOptions options{.exponent_sign = json::ExponentSign::negative_only};
    return json::append_json(out, value, options).has_value();
}

}  // namespace codec_detail

// ------------------------------------------------------------ text positions

namespace {

// A walker over text that the strict reader accepted, so it never meets
// malformed JSON and needs no error handling of its own.
class Locator {
public:
    explicit Locator(std::string_view text) : m_text(text) {}

    std::size_t skip_space(std::size_t at) const {
        while (at < m_text.size() && (m_text[at] == ' ' || m_text[at] == '\t' || m_text[at] == '\n' ||
                                      m_text[at] == '\r')) {
            ++at;
        }
        return at;
    }

    // The offset of the closing quote of the string opening at `at`.
    std::size_t string_end(std::size_t at) const {
        for (std::size_t i = at + 1; i < m_text.size(); ++i) {
            if (m_text[i] == '\\') {
                ++i;
            } else if (m_text[i] == '"') {
                return i;
            }
        }
        return m_text.size();
    }

    // The offset of the last byte of the value starting at `at`.
    std::size_t value_end(std::size_t at) const {
        if (at >= m_text.size()) return m_text.size();
        const char c = m_text[at];
        if (c == '"') return string_end(at);
        if (c == '{' || c == '[') {
            int depth = 0;
            for (std::size_t i = at; i < m_text.size(); ++i) {
                const char d = m_text[i];
                if (d == '"') {
                    i = string_end(i);
                } else if (d == '{' || d == '[') {
                    ++depth;
                } else if ((d == '}' || d == ']') && --depth == 0) {
                    return i;
                }
            }
            return m_text.size();
        }
        std::size_t i = at;
        while (i + 1 < m_text.size() && std::string_view(",]} \t\r\n").find(m_text[i + 1]) == std::string_view::npos) ++i;
        return i;
    }

    // The decoded member name of the string at [open, close].
    std::string key_at(std::size_t open, std::size_t close) const {
        const std::string_view raw = m_text.substr(open, close - open + 1);
        if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
        auto decoded = json::parse_strict(raw);
        return decoded && decoded->is_string() ? decoded->get<std::string>() : std::string();
    }

    // Follows `path` from the root; the offset the anchor asks for.
    std::size_t find(const std::vector<PathStep>& path, Anchor anchor) const {
        std::size_t at = skip_space(0);
        for (std::size_t step = 0; step < path.size(); ++step) {
            const bool last = step + 1 == path.size();
            at = path[step].is_key ? member(at, path[step].key, last && anchor == Anchor::key_end)
                                   : element(at, path[step].index);
            if (at >= m_text.size()) return m_text.size();
            if (last && anchor != Anchor::value_end) return at;
        }
        return value_end(at);
    }

private:
    // The value of member `key` of the object at `at` (or its name's closing
    // quote when `name_end`).
    std::size_t member(std::size_t at, std::string_view key, bool name_end) const {
        if (at >= m_text.size() || m_text[at] != '{') return m_text.size();
        at = skip_space(at + 1);
        while (at < m_text.size() && m_text[at] == '"') {
            const std::size_t close = string_end(at);
            const bool match = key_at(at, close) == key;
            if (match && name_end) return close;
            const std::size_t value = skip_space(skip_space(close + 1) + 1);  // past ':'
            if (match) return value;
            at = skip_space(value_end(value) + 1);
            if (at < m_text.size() && m_text[at] == ',') at = skip_space(at + 1);
        }
        return m_text.size();
    }

    std::size_t element(std::size_t at, std::size_t index) const {
        if (at >= m_text.size() || m_text[at] != '[') return m_text.size();
        at = skip_space(at + 1);
        for (std::size_t i = 0; i < index; ++i) {
            at = skip_space(value_end(at) + 1);
            if (at >= m_text.size() || m_text[at] != ',') return m_text.size();
            at = skip_space(at + 1);
        }
        return at;
    }

    std::string_view m_text;
};

std::string with_position(std::string message, std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    fmt::format_to(std::back_inserter(message), " at line {} column {}", line, offset - line_start + 1);
    return message;
}

// The member name whose closing quote is at `close`, for the reader's
// duplicate-key refusal.
std::string key_ending_at(std::string_view text, std::size_t close) {
    if (close >= text.size() || text[close] != '"') return {};
    for (std::size_t open = close; open-- > 0;) {
        if (text[open] != '"') continue;
        std::size_t backslashes = 0;
        while (open > backslashes && text[open - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return Locator(text).key_at(open, close);
    }
    return {};
}

}  // namespace

std::string name_failure_path(const ReadState& state) {
    const auto path = state.path();
    // An unknown-field message names its key already.
    if (path.empty() || state.anchor() == Anchor::key_end) return state.message();
    std::string out = "field `";
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i].is_key) {
            if (i > 0) out.push_back('.');
            out.append(refused_text_prefix(path[i].key));
        } else {
            fmt::format_to(std::back_inserter(out), "[{}]", path[i].index);
        }
    }
    out.append("`: ");
    out.append(state.message());
    return out;
}

std::string locate_failure(std::string_view text, const ReadState& state) {
    return with_position(state.message(), text, Locator(text).find(state.path(), state.anchor()));
}

std::string describe_parse_failure(std::string_view text, const json::ParseError& error) {
    switch (error.kind) {
        case json::ParseErrorKind::duplicate_key:
            return with_position(
                fmt::format("duplicate field `{}`", refused_text_prefix(key_ending_at(text, error.offset))), text,
                error.offset);
        case json::ParseErrorKind::trailing_characters:
            return with_position("trailing characters", text, error.offset);
        default: return with_position(std::string(json::describe(error.kind)), text, error.offset);
    }
}

}  // namespace talix::dispatcher
