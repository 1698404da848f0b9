#include "account_transfer/preview/model.h"

#include <algorithm>
#include <tuple>

namespace talix::account_transfer::preview {
namespace {

void append_key(std::string& out, std::string_view key, bool first = false) {
    if (!first) out.push_back(',');
    append_json_string(out, key);
    out.push_back(':');
}

void append_count(std::string& out, std::string_view key, std::int64_t value) {
    append_key(out, key);
    out += std::to_string(value);
}

void append_text(std::string& out, std::string_view key, std::string_view value, bool first = false) {
    append_key(out, key, first);
    append_json_string(out, value);
}

// "maxRevision" null when absent, "payloadHash" left out when absent.
void append_revision_and_hash(std::string& out, const std::optional<std::string>& revision,
                              const std::optional<std::string>& hash) {
    append_key(out, "maxRevision");
    if (revision)
        append_json_string(out, *revision);
    else
        out += "null";
    if (hash) append_text(out, "payloadHash", *hash);
}

template <class T>
void append_list(std::string& out, const std::vector<T>& items) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_compact(out, items[i]);
    }
    out.push_back(']');
}

json::Value optional_value(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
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
                    out += "\\u00";
                    out.push_back(HEX[byte >> 4]);
                    out.push_back(HEX[byte & 0x0f]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

void append_compact(std::string& out, const InventoryRow& row) {
    out.push_back('{');
    append_text(out, "product", row.product, true);
    append_text(out, "category", row.category);
    append_text(out, "disposition", row.disposition);
    append_text(out, "database", row.database);
    append_text(out, "table", row.table);
    append_text(out, "bindingColumn", row.binding_column);
    append_count(out, "sourceCount", row.source_count);
    append_count(out, "destinationCount", row.destination_count);
    append_count(out, "unownedCount", row.unowned_count);
    append_revision_and_hash(out, row.max_revision, row.payload_hash);
    append_key(out, "safeNames");
    out.push_back('[');
    for (std::size_t i = 0; i < row.safe_names.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json_string(out, row.safe_names[i]);
    }
    out += "]}";
}

void append_compact(std::string& out, const UnknownBinding& binding) {
    out.push_back('{');
    append_text(out, "database", binding.database, true);
    append_text(out, "table", binding.table);
    append_text(out, "column", binding.column);
    append_count(out, "sourceCount", binding.source_count);
    append_count(out, "destinationCount", binding.destination_count);
    append_count(out, "unownedCount", binding.unowned_count);
    append_revision_and_hash(out, binding.max_revision, binding.payload_hash);
    out.push_back('}');
}

void append_compact(std::string& out, const KeyringPresence& presence) {
    out.push_back('{');
    append_text(out, "database", presence.database, true);
    append_text(out, "table", presence.table);
    append_key(out, "present");
    out += presence.present ? "true" : "false";
    out.push_back('}');
}

void append_compact(std::string& out, const std::vector<InventoryRow>& rows) { append_list(out, rows); }
void append_compact(std::string& out, const std::vector<UnknownBinding>& bindings) { append_list(out, bindings); }
void append_compact(std::string& out, const std::vector<KeyringPresence>& presences) {
    append_list(out, presences);
}

std::string to_compact_json(const TransferPreview& preview) {
    std::string out;
    out.push_back('{');
    append_text(out, "from", preview.from, true);
    append_text(out, "to", preview.to);
    append_key(out, "rows");
    append_compact(out, preview.rows);
    append_key(out, "unknownBindings");
    append_compact(out, preview.unknown_bindings);
    append_key(out, "keyringPresence");
    append_compact(out, preview.keyring_presence);
    append_key(out, "blocked");
    out += preview.blocked ? "true" : "false";
    append_text(out, "previewHash", preview.preview_hash);
    out.push_back('}');
    return out;
}

json::Value to_json_value(const TransferPreview& preview) {
    json::Value rows = json::Value::array();
    for (const InventoryRow& row : preview.rows) {
        json::Value item = {{"product", row.product},
                            {"category", row.category},
                            {"disposition", row.disposition},
                            {"database", row.database},
                            {"table", row.table},
                            {"bindingColumn", row.binding_column},
                            {"sourceCount", row.source_count},
                            {"destinationCount", row.destination_count},
                            {"unownedCount", row.unowned_count},
                            {"maxRevision", optional_value(row.max_revision)},
                            {"safeNames", row.safe_names}};
        if (row.payload_hash) item["payloadHash"] = *row.payload_hash;
        rows.push_back(std::move(item));
    }
    json::Value bindings = json::Value::array();
    for (const UnknownBinding& binding : preview.unknown_bindings) {
        json::Value item = {{"database", binding.database},
                            {"table", binding.table},
                            {"column", binding.column},
                            {"sourceCount", binding.source_count},
                            {"destinationCount", binding.destination_count},
                            {"unownedCount", binding.unowned_count},
                            {"maxRevision", optional_value(binding.max_revision)}};
        if (binding.payload_hash) item["payloadHash"] = *binding.payload_hash;
        bindings.push_back(std::move(item));
    }
    json::Value presences = json::Value::array();
    for (const KeyringPresence& presence : preview.keyring_presence)
        presences.push_back({{"database", presence.database}, {"table", presence.table}, {"present", presence.present}});
    return {{"from", preview.from},
            {"to", preview.to},
            {"rows", std::move(rows)},
            {"unknownBindings", std::move(bindings)},
            {"keyringPresence", std::move(presences)},
            {"blocked", preview.blocked},
            {"previewHash", preview.preview_hash}};
}

// std::string's operator< compares as unsigned bytes (char_traits<char>::lt),
// a prefix first, which is the byte order asked for.
void sort_rows(std::vector<InventoryRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const InventoryRow& a, const InventoryRow& b) {
        return std::tie(a.product, a.category, a.database, a.table, a.binding_column) <
               std::tie(b.product, b.category, b.database, b.table, b.binding_column);
    });
}

void sort_unknown_bindings(std::vector<UnknownBinding>& bindings) {
    std::stable_sort(bindings.begin(), bindings.end(), [](const UnknownBinding& a, const UnknownBinding& b) {
        return std::tie(a.database, a.table, a.column) < std::tie(b.database, b.table, b.column);
    });
}

void sort_keyring_presence(std::vector<KeyringPresence>& presences) {
    std::stable_sort(presences.begin(), presences.end(), [](const KeyringPresence& a, const KeyringPresence& b) {
        return std::tie(a.database, a.table, a.present) < std::tie(b.database, b.table, b.present);
    });
}

std::optional<std::string> source_outside_signed_in_workspace(const TransferPreview& preview) {
    const std::string own = preview.to + ":";
    for (const InventoryRow& row : preview.rows) {
        // The registry row counts profiles, which are never moved.
        if (row.source_count <= 0 || row.database == "users/registry.json") continue;
        if (!row.database.starts_with(own)) return std::string(SOURCE_IN_ANOTHER_WORKSPACE);
    }
    return std::nullopt;
}

std::optional<std::string> stays_with_source(const TransferPreview& preview) {
    for (const InventoryRow& row : preview.rows)
        if (row.source_count > 0 && row.disposition == STAY_DISPOSITION) return std::string(RUVEK_STAYS_WITH_SOURCE);
    return std::nullopt;
}

}  // namespace talix::account_transfer::preview
