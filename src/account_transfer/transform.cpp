#include "account_transfer/transform.h"

#include <fmt/format.h>

#include "account_transfer/files.h"
#include "artifacts/record.h"
#include "dispatcher/record_codec.h"

namespace talix::account_transfer::migrate {

namespace {

std::string evidence_marker_of(const Ctx& ctx, const Spec& spec, std::string_view source_key) {
    return fmt::format("account-transfer:{}:{}:{}", ctx.source, spec.table, source_key);
}

void add_marker(json::Value& object, std::string_view marker) {
    auto found = object.find("evidenceRefs");
    if (found == object.end()) {
        object["evidenceRefs"] = json::Value::array();
        found = object.find("evidenceRefs");
    }
    if (!found->is_array()) return;
    for (const auto& entry : *found)
        if (entry.is_string() && entry.get_ref<const std::string&>() == marker) return;
    found->push_back(std::string(marker));
}

std::string text_of(const SqlValue& value) { return id_text(value); }

std::optional<std::string> optional_text_of(const SqlValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return std::nullopt;
}

}  // namespace

Result<Out> transform(const Ctx& ctx, const Spec& spec, const Layout& layout, const Row& row, const Maps& maps) {
    Out out{row, false};
    if (spec.owner) out.values[TRY(layout.idx(*spec.owner))] = ctx.destination;
    for (const auto& ref : spec.refs) {
        const std::size_t position = TRY(layout.idx(ref.column));
        if (const auto* text = std::get_if<std::string>(&out.values[position]))
            if (auto mapped = maps.get(ref.dom, *text)) out.values[position] = std::move(*mapped);
    }
    const std::string source_key = layout.key_positions.empty() ? std::string() : id_text(row[layout.key_positions[0]]);
    if (spec.id) {
        const std::size_t position = TRY(layout.idx(spec.id->column));
        if (auto mapped = maps.get(spec.id->dom, id_text(row[position]))) {
            out.values[position] = std::move(*mapped);
            out.rekeyed = true;
        }
        if (out.rekeyed && spec.title) {
            const std::size_t title = TRY(layout.idx(*spec.title));
            if (const auto* text = std::get_if<std::string>(&out.values[title]))
                out.values[title] = label(*text, ctx.source_name);
        }
    }
    for (const auto& reset : spec.resets) {
        const std::size_t position = TRY(layout.idx(reset.column));
        out.values[position] = reset.value ? SqlValue(std::string(*reset.value)) : SqlValue(std::monostate{});
    }
    for (const auto& rule : spec.json) {
        const std::size_t position = TRY(layout.idx(rule.column));
        const auto* text = std::get_if<std::string>(&out.values[position]);
        if (!text) continue;
        auto parsed = json::parse_strict(*text);
        if (!parsed) return fail(fmt::format("{} holds invalid JSON", rule.column));
        json::Value object = std::move(*parsed);
        if (!object.is_object()) continue;
        if (rule.id_key && object.contains(*rule.id_key)) {
            const std::size_t source = TRY(layout.idx(rule.id_source.value_or(*rule.id_key)));
            object[std::string(*rule.id_key)] = id_text(out.values[source]);
        }
        if (out.rekeyed && rule.title_key) {
            auto found = object.find(*rule.title_key);
            if (found != object.end() && found->is_string())
                *found = label(found->get_ref<const std::string&>(), ctx.source_name);
        }
        const std::string marker = evidence_marker_of(ctx, spec, source_key);
        switch (rule.mark) {
            case Mark::None: break;
            case Mark::EvidenceRefs: add_marker(object, marker); break;
            case Mark::ProvenanceEvidenceRefs: {
                auto found = object.find("provenance");
                if (found != object.end() && found->is_object()) add_marker(*found, marker);
                break;
            }
            case Mark::TransferredFrom:
                object["transferredFrom"] = json::Value{{"account", ctx.source},
                                                        {"id", source_key},
                                                        {"name", ctx.source_name},
                                                        {"table", std::string(spec.table)}};
                break;
        }
        out.values[position] = TRY(json::write_compact(object));
    }
    if (spec.table == "artifact_records") TRY(recompute_artifact_content_hash(layout, out.values));
    return out;
}

std::string derive_id(std::string_view source, Dom dom, std::string_view old_id) {
    const std::string h = sha256_hex(fmt::format("account-transfer|{}|{}|{}", source, dom_name(dom), old_id));
    if (dom == Dom::Plan)
        return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                           h.substr(20, 12));
    const std::string suffix = "-xfer-" + h.substr(0, 8);
    if (old_id.size() + suffix.size() <= 100) return std::string(old_id) + suffix;
    return "xfer-" + h.substr(0, 24);
}

std::string truncate_title(std::string_view title) {
    if (title.size() <= 160) return std::string(title);
    std::size_t cut = 160;
    while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
    return std::string(title.substr(0, cut));
}

Result<void> recompute_artifact_content_hash(const Layout& layout, Row& row) {
    artifacts::ArtifactRecord record;
    const auto at = [&](std::string_view column) -> Result<const SqlValue*> {
        return &row[TRY(layout.idx(column))];
    };
    record.artifact_id = text_of(*TRY(at("artifact_id")));
    record.owner_account_ref = optional_text_of(*TRY(at("owner_account_ref")));
    record.kind = TRY(dispatcher::read_text<artifacts::ArtifactKind>(text_of(*TRY(at("kind")))));
    record.title = text_of(*TRY(at("title")));
    record.project_id = optional_text_of(*TRY(at("project_id")));
    record.tags = TRY(dispatcher::read_text<std::vector<std::string>>(text_of(*TRY(at("tags_json")))));
    record.document_type = optional_text_of(*TRY(at("document_type")));
    record.blocks = TRY(dispatcher::read_text<std::vector<artifacts::ArtifactBlock>>(text_of(*TRY(at("blocks_json")))));
    record.provenance = TRY(dispatcher::read_text<artifacts::ArtifactProvenance>(text_of(*TRY(at("provenance_json")))));
    record.authoring_agent_id = optional_text_of(*TRY(at("authoring_agent_id")));
    record.local_path = optional_text_of(*TRY(at("local_path")));
    record.blob_id = optional_text_of(*TRY(at("blob_id")));
    const SqlValue& revision = *TRY(at("revision"));
    record.revision = std::holds_alternative<std::int64_t>(revision) ? std::get<std::int64_t>(revision) : 0;
    const SqlValue& tombstone = *TRY(at("tombstone"));
    record.tombstone = std::holds_alternative<std::int64_t>(tombstone) && std::get<std::int64_t>(tombstone) != 0;
    record.conflict_state = text_of(*TRY(at("conflict_state")));
    record.created_at = text_of(*TRY(at("created_at")));
    record.updated_at = text_of(*TRY(at("updated_at")));
    const std::string hash = TRY(artifacts::record_hash(record));
    row[TRY(layout.idx("content_hash"))] = hash;
    return {};
}

}  // namespace talix::account_transfer::migrate
