#include "memory/wiki/types.h"

#include <fmt/format.h>

#include "crypto/sha256.h"

namespace talix::memory::wiki {
namespace {

void append_text(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += fmt::format("\\u{:04x}", byte);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

const dispatcher::EnumTable& enum_table(const WikiKind*) {
    static constexpr std::string_view TEXTS[] = {"page", "source"};
    static constexpr dispatcher::EnumTable TABLE{"WikiKind", TEXTS};
    return TABLE;
}

const dispatcher::EnumTable& enum_table(const WikiAction*) {
    static constexpr std::string_view TEXTS[] = {"save", "delete"};
    static constexpr dispatcher::EnumTable TABLE{"WikiAction", TEXTS};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const WikiItem*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = WikiItem;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::id>("id", Presence::required),
        field<&R::kind>("kind", Presence::required),
        field<&R::title>("title", Presence::required),
        field<&R::body>("body", Presence::required),
        field<&R::revision>("revision", Presence::required),
        field<&R::version_id>("versionId", Presence::required),
        field<&R::updated_at>("updatedAt", Presence::required),
        field<&R::deleted>("deleted", Presence::required),
        field<&R::source_version_ids>("sourceVersionIds", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"WikiItem", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const WikiSnapshot*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = WikiSnapshot;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::account_ref>("accountRef", Presence::required),
        field<&R::id>("id", Presence::required),
        field<&R::name>("name", Presence::required),
        field<&R::items>("items", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"WikiSnapshot", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const WikiMutation*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = WikiMutation;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::account_ref>("accountRef", Presence::required),
        field<&R::request_id>("requestId", Presence::required),
        field<&R::id>("id", Presence::required),
        field<&R::expected_revision>("expectedRevision", Presence::required),
        field<&R::action>("action", Presence::required),
        field<&R::kind>("kind", Presence::required),
        field<&R::title>("title", Presence::required),
        field<&R::body>("body", Presence::required),
        field<&R::source_version_ids>("sourceVersionIds", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"WikiMutation", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

bool is_valid_wiki_id(std::string_view id) {
    if (id.empty() || id.size() > 100 || id == "." || id == "..") return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string request_hash_text(const WikiMutation& mutation) {
    std::string out = "{\"accountRef\":";
    append_text(out, mutation.account_ref);
    out += ",\"requestId\":";
    append_text(out, mutation.request_id);
    out += ",\"id\":";
    append_text(out, mutation.id);
    out += fmt::format(",\"expectedRevision\":{},\"action\":", mutation.expected_revision);
    append_text(out, dispatcher::enum_text(mutation.action));
    out += ",\"kind\":";
    append_text(out, dispatcher::enum_text(mutation.kind));
    out += ",\"title\":";
    append_text(out, mutation.title);
    out += ",\"body\":";
    append_text(out, mutation.body);
    out += ",\"sourceVersionIds\":[";
    for (std::size_t i = 0; i < mutation.source_version_ids.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_text(out, mutation.source_version_ids[i]);
    }
    out += "]}";
    return out;
}

std::string hash_request(const WikiMutation& mutation) { return crypto::sha256_hex(request_hash_text(mutation)); }

}  // namespace talix::memory::wiki
