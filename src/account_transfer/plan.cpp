#include "account_transfer/plan.h"

#include <cstdio>

#include "account_transfer/files.h"
#include "memory/cipher/key_store.h"

namespace talix::account_transfer::migrate {

namespace {

// Records with a blob, and records the phone sent (their text sealed under
// the source account, "talix-field:" in the provenance column), stay behind.
constexpr std::string_view ARTIFACT_FILTER = "blob_id IS NULL AND provenance_json NOT LIKE 'talix-field:%'";
constexpr std::string_view ARTIFACT_CHILD_FILTER =
    "artifact_id IN (SELECT artifact_id FROM artifact_records WHERE owner_account_ref = ?1 AND blob_id IS NULL AND "
    "provenance_json NOT LIKE 'talix-field:%')";

std::vector<Spec> build_specs() {
    const Identity by_row{IdentityKind::ByRow, {}};
    const Identity by_key{IdentityKind::ByKey, {}};
    std::vector<Spec> out;
    // Every account that signs in on this computer attaches the same agent
    // folders (~/.claude/projects, ~/.codex/sessions) as its own source, at
    // its own time: the destination's source for a folder is that folder's
    // source, kept as it is. A seal of one session is likewise that session's
    // seal, whenever either account made it.
    out.push_back({.identity = by_key, .table = "session_sources", .category = "sessions",
                   .key = {"runtime", "root_path"}});
    out.push_back({.identity = by_key, .table = "session_seals", .category = "sessions", .key = {"id"}});
    out.push_back({.identity = by_row, .id = ColumnDom{"event_id", Dom::NodeEvent}, .table = "memory_node_events",
                   .category = "graph", .key = {"event_id"}, .skip = {"sequence"}});
    out.push_back({.identity = by_row, .id = ColumnDom{"item_id", Dom::WikiItem}, .table = "wiki_items",
                   .category = "wiki", .key = {"item_id"}, .refs = {{"version_id", Dom::WikiVersion}},
                   .owner = "account_ref", .title = "title"});
    out.push_back({.identity = by_row, .id = ColumnDom{"version_id", Dom::WikiVersion},
                   .parent = ColumnDom{"item_id", Dom::WikiItem}, .table = "wiki_item_versions", .category = "wiki",
                   .key = {"version_id"}, .refs = {{"item_id", Dom::WikiItem}}, .owner = "account_ref"});
    out.push_back({.identity = by_row, .id = ColumnDom{"id", Dom::Plan}, .table = "plans", .category = "plans",
                   .key = {"id"},
                   .json = {{"plan_json", "id", "id", "title", Mark::TransferredFrom}},
                   .owner = "owner_account_ref", .workspace = true});
    out.push_back({.identity = {IdentityKind::ByColumns,
                                {"title", "description", "source_kind", "source_url", "pinned_commit", "license",
                                 "publisher"}},
                   .id = ColumnDom{"skill_id", Dom::Skill}, .table = "skill_packages", .category = "skills",
                   .key = {"skill_id"}, .resets = {{"trust_state", "pending"}, {"active_digest", std::nullopt}},
                   .owner = "owner_account_ref", .title = "title", .workspace = true});
    out.push_back({.identity = by_key, .table = "skill_versions", .category = "skills", .key = {"skill_id", "digest"},
                   .refs = {{"skill_id", Dom::Skill}},
                   .resets = {{"state", "pending"}, {"reviewed_at", std::nullopt}}, .owner = "owner_account_ref",
                   .workspace = true});
    out.push_back({.identity = by_key, .table = "skill_sensitivity", .category = "skills",
                   .key = {"skill_id", "digest"}, .refs = {{"skill_id", Dom::Skill}}, .owner = "owner_account_ref",
                   .workspace = true});
    out.push_back({.identity = by_key, .table = "skill_id_sensitivity", .category = "skills", .key = {"skill_id"},
                   .refs = {{"skill_id", Dom::Skill}}, .owner = "owner_account_ref", .workspace = true});
    out.push_back({.identity = {IdentityKind::ByColumns, {"title", "scope", "project_id", "source_pointer", "priority"}},
                   .id = ColumnDom{"rule_id", Dom::Rule}, .table = "rule_sets", .category = "rules",
                   .key = {"rule_id"}, .resets = {{"active_digest", std::nullopt}}, .owner = "owner_account_ref",
                   .title = "title", .workspace = true});
    out.push_back({.identity = by_key, .table = "rule_versions", .category = "rules", .key = {"rule_id", "digest"},
                   .refs = {{"rule_id", Dom::Rule}}, .resets = {{"state", "pending"}},
                   .owner = "owner_account_ref", .workspace = true});
    out.push_back({.identity = by_row, .id = ColumnDom{"artifact_id", Dom::Artifact}, .table = "artifact_records",
                   .category = "artifacts", .key = {"artifact_id"},
                   .json = {{"provenance_json", std::nullopt, std::nullopt, std::nullopt, Mark::TransferredFrom}},
                   .owner = "owner_account_ref", .title = "title", .filter = ARTIFACT_FILTER, .workspace = true});
    out.push_back({.identity = by_row, .table = "artifact_revisions", .category = "artifacts",
                   .key = {"artifact_id", "revision", "content_hash"}, .refs = {{"artifact_id", Dom::Artifact}},
                   .json = {{"record_json", "artifactId", "artifact_id", std::nullopt, Mark::None}},
                   .owner = "owner_account_ref", .filter = ARTIFACT_CHILD_FILTER, .workspace = true});
    out.push_back({.identity = by_row, .id = ColumnDom{"conflict_id", Dom::Conflict}, .table = "artifact_conflicts",
                   .category = "artifacts", .key = {"conflict_id"}, .refs = {{"artifact_id", Dom::Artifact}},
                   .owner = "owner_account_ref", .filter = ARTIFACT_CHILD_FILTER, .workspace = true});
    return out;
}

std::string map_key(Dom dom, std::string_view old_id) {
    std::string key(1, static_cast<char>('0' + static_cast<int>(dom)));
    key.push_back('|');
    key += old_id;
    return key;
}

// The planHash string form: '"' and '\' escaped, \b \f \n \r \t, other
// controls as \u00xx in lower-case hex, everything else as it stands.
void append_hash_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u00%02x", static_cast<unsigned>(c));
                    out += buffer;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

std::string_view mode_text(Mode mode) {
    switch (mode) {
        case Mode::DryRun: return "dry-run";
        case Mode::Apply: return "apply";
        case Mode::Check: return "check";
    }
    return "dry-run";
}

std::string_view dom_name(Dom dom) {
    static constexpr std::string_view NAMES[] = {"Memory", "NodeEvent", "WikiItem", "WikiVersion", "Plan",
                                                 "Skill",  "Rule",      "Artifact", "Conflict"};
    return NAMES[static_cast<int>(dom)];
}

const std::vector<Spec>& specs() {
    static const std::vector<Spec> SPECS = build_specs();
    return SPECS;
}

const Spec* find_spec(std::string_view table) {
    for (const auto& spec : specs())
        if (spec.table == table) return &spec;
    return nullptr;
}

std::vector<std::string> phase_one_table_names() {
    std::vector<std::string> names;
    for (const auto& spec : specs()) names.emplace_back(spec.table);
    for (std::string_view name : {"memory_records", "memory_record_versions", "memory_events",
                                  "memory_event_candidates", "memory_sealed_fields", "memory_receipts",
                                  "memory_node_edges"})
        names.emplace_back(name);
    return names;
}

const TableReport* MigrationReport::table(std::string_view name) const {
    for (const auto& entry : tables)
        if (entry.table == name) return &entry;
    return nullptr;
}

std::optional<std::string> Maps::get(Dom dom, std::string_view old_id) const {
    const auto found = m_map.find(map_key(dom, old_id));
    if (found == m_map.end()) return std::nullopt;
    return found->second;
}

void Maps::put(Dom dom, std::string old_id, std::string new_id) {
    m_map.insert_or_assign(map_key(dom, old_id), std::move(new_id));
}

Result<std::shared_ptr<const memory::cipher::MemoryFieldCipher>> KeyringCiphers::cipher(
    std::string_view account_ref) const {
    auto loaded = TRY(memory::cipher::load_existing(account_ref));
    return std::shared_ptr<const memory::cipher::MemoryFieldCipher>(std::move(loaded));
}

std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string label(std::string_view title, std::string_view source_name) {
    std::string out(title);
    out += " (from ";
    out += source_name;
    out += ")";
    return out;
}

json::Ordered to_json(const IdMove& move) {
    json::Ordered out = json::Ordered::object();
    out["domain"] = move.domain;
    out["sourceId"] = move.source_id;
    out["destinationId"] = move.destination_id;
    return out;
}

json::Ordered to_json(const TableReport& r) {
    json::Ordered out = json::Ordered::object();
    out["database"] = r.database;
    out["table"] = r.table;
    out["category"] = r.category;
    out["sourceRows"] = r.source_rows;
    out["inserted"] = r.inserted;
    out["alreadyPresent"] = r.already_present;
    out["rekeyed"] = r.rekeyed;
    out["deferred"] = r.deferred;
    out["sealed"] = r.sealed;
    out["missing"] = r.missing;
    out["sourceHash"] = r.source_hash;
    out["destHash"] = r.dest_hash;
    return out;
}

json::Ordered to_json(const MigrationReport& report) {
    json::Ordered out = json::Ordered::object();
    out["source"] = report.source;
    out["destination"] = report.destination;
    out["mode"] = mode_text(report.mode);
    json::Ordered tables = json::Ordered::array();
    for (const auto& table : report.tables) tables.push_back(to_json(table));
    out["tables"] = std::move(tables);
    json::Ordered moves = json::Ordered::array();
    for (const auto& move : report.id_moves) moves.push_back(to_json(move));
    out["idMoves"] = std::move(moves);
    out["blockers"] = report.blockers;
    out["phaseTwoUntouched"] = report.phase_two_untouched;
    out["planHash"] = report.plan_hash;
    return out;
}

Result<std::string> plan_hash_input(std::string_view source, std::string_view destination,
                                    const std::vector<TableReport>& tables, const std::vector<IdMove>& moves) {
    std::string out = "[";
    append_hash_string(out, source);
    out.push_back(',');
    append_hash_string(out, destination);
    out += ",[";
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const auto& t = tables[i];
        if (i) out.push_back(',');
        out.push_back('{');
        const auto field = [&](std::string_view key, bool first = false) {
            if (!first) out.push_back(',');
            append_hash_string(out, key);
            out.push_back(':');
        };
        field("database", true); append_hash_string(out, t.database);
        field("table"); append_hash_string(out, t.table);
        field("category"); append_hash_string(out, t.category);
        field("sourceRows"); out += std::to_string(t.source_rows);
        field("inserted"); out += std::to_string(t.inserted);
        field("alreadyPresent"); out += std::to_string(t.already_present);
        field("rekeyed"); out += std::to_string(t.rekeyed);
        field("deferred"); out += std::to_string(t.deferred);
        field("sealed"); out += std::to_string(t.sealed);
        field("missing"); out += std::to_string(t.missing);
        field("sourceHash"); append_hash_string(out, t.source_hash);
        field("destHash"); append_hash_string(out, t.dest_hash);
        out.push_back('}');
    }
    out += "],[";
    for (std::size_t i = 0; i < moves.size(); ++i) {
        if (i) out.push_back(',');
        out += "{\"domain\":";
        append_hash_string(out, moves[i].domain);
        out += ",\"sourceId\":";
        append_hash_string(out, moves[i].source_id);
        out += ",\"destinationId\":";
        append_hash_string(out, moves[i].destination_id);
        out.push_back('}');
    }
    out += "]]";
    return out;
}

Result<std::string> plan_hash(std::string_view source, std::string_view destination,
                              const std::vector<TableReport>& tables, const std::vector<IdMove>& moves) {
    return sha256_hex(TRY(plan_hash_input(source, destination, tables, moves)));
}

Result<std::vector<IdMove>> read_id_moves(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail("IdMove list is invalid: " + parsed.error());
    if (!parsed->is_array()) return fail("IdMove list is invalid: expected an array");
    std::vector<IdMove> out;
    for (const auto& element : *parsed) {
        IdMove move;
        if (element.is_array()) {
            if (element.size() != 3 || !element[0].is_string() || !element[1].is_string() || !element[2].is_string())
                return fail("IdMove list is invalid: an array move needs three strings");
            move = {element[0].get<std::string>(), element[1].get<std::string>(), element[2].get<std::string>()};
        } else if (element.is_object()) {
            for (std::string_view key : {"domain", "sourceId", "destinationId"}) {
                const auto found = element.find(key);
                if (found == element.end() || !found->is_string())
                    return fail("IdMove list is invalid: missing or non-string " + std::string(key));
            }
            move = {element["domain"].get<std::string>(), element["sourceId"].get<std::string>(),
                    element["destinationId"].get<std::string>()};
        } else {
            return fail("IdMove list is invalid: a move must be an object or an array");
        }
        out.push_back(std::move(move));
    }
    return out;
}

}  // namespace talix::account_transfer::migrate
