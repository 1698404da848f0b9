#include "ondova/sync/payload.h"

#include <array>
#include <charconv>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "dispatcher/arguments.h"
#include "ondova/sync/table_presence.h"

namespace talix::ondova::identity {

namespace {
using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

// A text as the peers show a refused string: in double quotes, with quotes,
// backslashes and control characters escaped by a backslash.
std::string peer_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out.append("\\\""); continue;
            case '\\': out.append("\\\\"); continue;
            case '\n': out.append("\\n"); continue;
            case '\r': out.append("\\r"); continue;
            case '\t': out.append("\\t"); continue;
            case '\0': out.append("\\0"); continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 control characters (U+0080..U+009F).
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

// The shortest text that reads back as the same double, in positional
// notation with at least one decimal ("1000.0", "10000000000000000.0",
// "0.0000001"), as the peers print a refused floating-point number.
std::string positional(double value) {
    if (!std::isfinite(value)) return json::format_double(value);
    std::array<char, 400> buffer{};
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    std::string out(buffer.data(), written.ptr);
    if (out.find('.') == std::string::npos) out.append(".0");
    return out;
}

const json::Value* value_at(const json::Value& root, const std::vector<dispatcher::PathStep>& path) {
    const json::Value* at = &root;
    for (const auto& step : path) {
        if (step.is_key) {
            if (!at->is_object()) return nullptr;
            const auto found = at->find(step.key);
            if (found == at->end()) return nullptr;
            at = &*found;
        } else {
            if (!at->is_array() || step.index >= at->size()) return nullptr;
            at = &(*at)[step.index];
        }
    }
    return at;
}

}  // namespace

std::optional<std::vector<json::Value>> deserialize_optional_value_records(const json::Value* value) {
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (value->is_array()) return std::vector<json::Value>(value->begin(), value->end());
    return std::vector<json::Value>{*value};
}

const RecordTable& record_table(const OndovaDeviceInput*) {
    using R = OndovaDeviceInput;
    static constexpr FieldRow FIELDS[] = {
        field<&R::id>("id", OPT),
        field<&R::label>("label", OPT),
        field<&R::platform>("platform", OPT),
        field<&R::device_fingerprint_hash>("deviceFingerprintHash", OPT),
        field<&R::status>("status", OPT),
        field<&R::metadata>("metadata", OPT),
    };
    static constexpr RecordTable TABLE{"OndovaDeviceInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const OndovaImportedAgentInput*) {
    using R = OndovaImportedAgentInput;
    static constexpr FieldRow FIELDS[] = {
        field<&R::id>("id", OPT),
        field<&R::slug>("slug", OPT),
        field<&R::name>("name", REQ),
        field<&R::runtime>("runtime", OPT),
        field<&R::role>("role", OPT),
        field<&R::profile>("profile", OPT),
        field<&R::context_md>("contextMd", OPT),
        field<&R::personality_md>("personalityMd", OPT),
        field<&R::runtime_state>("runtimeState", OPT),
        field<&R::receipts>("receipts", OPT),
        field<&R::source_device_id>("sourceDeviceId", OPT),
    };
    static constexpr RecordTable TABLE{"OndovaImportedAgentInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const OndovaSyncCursorInput*) {
    using R = OndovaSyncCursorInput;
    static constexpr FieldRow FIELDS[] = {
        field<&R::domain_id>("domainId", REQ),
        field<&R::cursor>("cursor", OPT),
        field<&R::item_count>("itemCount", OPT),
        field<&R::metadata>("metadata", OPT),
    };
    static constexpr RecordTable TABLE{"OndovaSyncCursorInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const OndovaTalixNodeEventInput*) {
    using R = OndovaTalixNodeEventInput;
    static constexpr FieldRow FIELDS[] = {
        field<&R::id>("id", OPT),          field<&R::occurred_at>("occurredAt", OPT),
        field<&R::event_type>("eventType", OPT), field<&R::title>("title", OPT),
        field<&R::body_md>("bodyMd", OPT), field<&R::metadata>("metadata", OPT),
    };
    static constexpr RecordTable TABLE{"OndovaTalixNodeEventInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const OndovaTalixNodeNodeInput*) {
    using R = OndovaTalixNodeNodeInput;
    static constexpr FieldRow FIELDS[] = {
        field<&R::id>("id", OPT),
        field<&R::label>("label", REQ),
        field<&R::kind>("kind", OPT),
        field<&R::metadata>("metadata", OPT),
    };
    static constexpr RecordTable TABLE{"OndovaTalixNodeNodeInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const OndovaTalixNodeEdgeInput*) {
    using R = OndovaTalixNodeEdgeInput;
    static constexpr FieldRow FIELDS[] = {
        field<&R::id>("id", OPT),
        field<&R::source_id>("sourceId", REQ),
        field<&R::target_id>("targetId", REQ),
        field<&R::relation>("relation", OPT),
        field<&R::metadata>("metadata", OPT),
    };
    static constexpr RecordTable TABLE{"OndovaTalixNodeEdgeInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const OndovaTalixNodeMemoryInput*) {
    using R = OndovaTalixNodeMemoryInput;
    static constexpr FieldRow FIELDS[] = {
        field<&R::summary_md>("summaryMd", OPT), field<&R::detailed>("detailed", OPT),
        field<&R::events>("events", OPT),        field<&R::nodes>("nodes", OPT),
        field<&R::edges>("edges", OPT),
    };
    static constexpr RecordTable TABLE{"OndovaTalixNodeMemoryInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const OndovaSyncImportPayload*) {
    using R = OndovaSyncImportPayload;
    // `receipts` alone may be left out of the positional form: an array that
    // ends before it leaves it none and fails at the next field.
    static constexpr FieldRow FIELDS[] = {
        field<&R::device>("device", OPT),
        field<&R::domains>("domains", OPT),
        field<&R::cursors>("cursors", OPT),
        field<&R::agents>("agents", OPT),
        field<&R::talix_node_memory>("talixNodeMemory", OPT),
        field<&R::messages>("messages", OPT),
        field<&R::projects>("projects", OPT),
        field<&R::receipts>("receipts", Presence::defaulted),
        field<&R::bridge_base_url>("bridgeBaseUrl", OPT),
        field<&R::sync_mode>("syncMode", OPT),
        field<&R::pairing_status>("pairingStatus", OPT),
        field<&R::status>("status", OPT),
        field<&R::conversation_count>("conversationCount", OPT),
    };
    static constexpr RecordTable TABLE{"OndovaSyncImportPayload", FIELDS, UnknownKeys::skip};
    return TABLE;
}

std::string ondova_wire_failure(const json::Value& root, const dispatcher::ReadState& state) {
    const std::string& message = state.message();
    const json::Value* refused = value_at(root, state.path());
    if (refused == nullptr) return message;
    constexpr std::string_view STRING_PREFIX = "invalid type: string, ";
    if (refused->is_string() && message.starts_with(STRING_PREFIX)) {
        return "invalid type: string " + peer_quoted(refused->get_ref<const std::string&>()) + ", " +
               message.substr(STRING_PREFIX.size());
    }
    constexpr std::string_view FLOAT_PREFIX = "invalid type: floating point `";
    const auto rest = message.find("`, ", FLOAT_PREFIX.size());
    if (const auto digits = json::number_text_of(*refused);
        digits && json::is_integer_text(*digits) && message.starts_with(FLOAT_PREFIX) && rest != std::string::npos) {
        // An integer beyond 64 bits is an integer too: above the i64 range
        // like one just above it, and named by its digits elsewhere.
        if (message.ends_with(", expected i64") && !digits->starts_with("-")) {
            return fmt::format("invalid value: integer `{}`, expected i64", *digits);
        }
        return fmt::format("invalid type: integer `{}{}", *digits, message.substr(rest));
    }
    if (refused->is_number_float() && message.starts_with(FLOAT_PREFIX) && rest != std::string::npos) {
        return fmt::format("{}{}{}", FLOAT_PREFIX, positional(refused->get<double>()), message.substr(rest));
    }
    return message;
}

Result<OndovaSyncImportPayload> decode_ondova_sync_payload(const json::Value& value) {
    return decode_ondova_sync_entry<OndovaSyncImportPayload>(value);
}

void from_json(const json::Value& value, OndovaSyncImportPayload& out) {
    auto decoded = decode_ondova_sync_payload(value);
    if (!decoded) throw dispatcher::RecordMismatch(decoded.error());
    out = std::move(*decoded);
}

Result<OndovaSyncImportPayload> OndovaSyncImportPayload::from_command(std::string_view command, std::string_view key,
                                                                      const dispatcher::Arguments& arguments) {
    if (std::holds_alternative<dispatcher::RawBody>(arguments)) {
        return fail(dispatcher::bytes_payload_sentence(command, key));
    }
    const auto& object = std::get<json::Value>(arguments);
    const auto found = object.is_object() ? object.find(key) : object.end();
    if (!object.is_object() || found == object.end()) return fail(dispatcher::missing_key_sentence(command, key));
    auto decoded = decode_ondova_sync_payload(*found);
    if (!decoded) return fail(dispatcher::invalid_args_sentence(command, key, decoded.error()));
    return decoded;
}

}  // namespace talix::ondova::identity
