#include "memory/projection/projection.h"

#include "base/step_progress.h"
#include "base/unicode.h"
#include "crypto/sha256.h"
#include "crypto/uuid.h"
#include "memory/ledger/reads.h"
#include "memory/node/graph_types.h"
#include "memory/wiki/store.h"

namespace talix::memory::projection {
namespace {

using types::MemoryFieldClassification;

bool is_plain_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
}

std::string_view kind_text(wiki::WikiKind kind) { return dispatcher::enum_text(kind); }

// "Source file: <path>" and "Content SHA-256: <hex>", the two lines folder
// import writes at the top of a source body.
struct ImportHeader {
    std::string relative_path;
    std::string content_sha256;
};

std::optional<std::string_view> body_line(std::string_view body, std::size_t& pos) {
    if (pos > body.size()) return std::nullopt;
    const std::size_t end = body.find('\n', pos);
    std::string_view line = body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? body.size() + 1 : end + 1;
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::optional<ImportHeader> import_header(std::string_view body) {
    constexpr std::string_view FILE_PREFIX = "Source file: ";
    constexpr std::string_view HASH_PREFIX = "Content SHA-256: ";
    std::size_t pos = 0;
    const auto first = body_line(body, pos);
    const auto second = body_line(body, pos);
    if (!first || !second) return std::nullopt;
    if (!first->starts_with(FILE_PREFIX)) return std::nullopt;
    const std::string_view path = unicode::trim_whitespace(first->substr(FILE_PREFIX.size()));
    if (path.empty()) return std::nullopt;
    if (!second->starts_with(HASH_PREFIX)) return std::nullopt;
    const std::string_view hash = unicode::trim_whitespace(second->substr(HASH_PREFIX.size()));
    if (hash.size() != 64) return std::nullopt;
    std::string lowered;
    for (const char c : hash) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return std::nullopt;
        lowered.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return ImportHeader{std::string(path), std::move(lowered)};
}

json::Value projection_object(std::string_view account_ref, const wiki::WikiItem& item, bool truncated) {
    const bool page = item.kind == wiki::WikiKind::page;
    json::Value inner = {
        {"mark", "wiki_projection"},
        {"store", "wiki_items"},
        {"accountRef", account_ref},
        {"wikiItemId", item.id},
        {"wikiKind", kind_text(item.kind)},
        {"wikiRevision", item.revision},
        {"wikiVersionId", item.version_id},
        {"wikiDeleted", item.deleted},
        {"bodyTruncated", truncated},
        {"bodyBytes", static_cast<std::uint64_t>(item.body.size())},
        {"sourceVersionIds", item.source_version_ids},
    };
    return json::Value{
        {"type", page ? "wiki_page" : "wiki_source"},
        {"provenance", "default_wiki"},
        {"authorship", page ? "owner_authored" : "imported_source"},
        {"projection", std::move(inner)},
    };
}

Result<void> project_edges(ledger::MemoryStore& store, std::string_view account_ref, const wiki::WikiItem& item,
                           const std::string& memory_id, std::string_view now) {
    auto& db = store.connection();
    TRY(db.execute("DELETE FROM memory_node_edges WHERE from_node_id = ?1 AND edge_type = ?2", memory_id, "cites"));
    if (item.deleted) return {};
    auto owner = TRY(db.prepare(
        "SELECT item_id FROM wiki_item_versions WHERE account_ref = ?1 AND version_id = ?2 LIMIT 1"));
    for (const auto& version_id : item.source_version_ids) {
        owner.reset();
        TRY(owner.bind_all(account_ref, version_id));
        const auto source_item = TRY(owner.query_one([](const storage::Statement& row) { return row.column_text(0); }));
        if (!source_item) return fail("wiki source version " + version_id + " has no item to project an edge to");
        const json::Value payload = {
            {"mark", "wiki_projection"},
            {"wikiItemId", item.id},
            {"wikiSourceItemId", *source_item},
            {"wikiSourceVersionId", version_id},
        };
        TRY(store.upsert_node_edge("cites", memory_id, wiki_memory_id(account_ref, *source_item), payload, now));
    }
    return {};
}

bool is_up_to_date(const types::MemoryRecord& record, const wiki::WikiItem& item) {
    if (record.tombstone != item.deleted) return false;
    const json::Value* version = nullptr;
    if (record.data.is_object() && record.data.contains("projection") && record.data["projection"].is_object()) {
        const auto& inner = record.data["projection"];
        if (inner.contains("wikiVersionId") && inner["wikiVersionId"].is_string()) version = &inner["wikiVersionId"];
    }
    if (version) return version->get_ref<const std::string&>() == item.version_id;
    const std::string ref = "wiki.version." + item.version_id;
    for (const auto& evidence : record.provenance.evidence_refs) {
        if (evidence == ref) return true;
    }
    return false;
}

}  // namespace

std::string wiki_memory_id(std::string_view account_ref, std::string_view item_id) {
    std::string raw;
    raw.append(account_ref).append(":").append(item_id);
    const std::string candidate = "wiki:" + raw;
    bool plain = candidate.size() <= 128 && !raw.starts_with("h.") && !raw.empty() && raw[0] >= 'a' && raw[0] <= 'z';
    for (const char c : raw) plain = plain && is_plain_id_char(c);
    if (plain) return candidate;
    return "wiki:h." + crypto::sha256_hex(raw).substr(0, 48);
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the first byte of the character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

void record_imported_source_origin(json::Value& projection_object, const wiki::WikiItem& item,
                                   const std::optional<std::string>& source_root,
                                   const std::optional<json::Value>& existing_data) {
    if (item.kind != wiki::WikiKind::source) return;
    const auto header = import_header(item.body);
    if (!header) return;
    if (!projection_object.is_object() || !projection_object.contains("projection") ||
        !projection_object["projection"].is_object()) {
        return;
    }
    auto& inner = projection_object["projection"];
    inner["relativePath"] = header->relative_path;
    inner["contentSha256"] = header->content_sha256;
    std::optional<std::string> root;
    if (source_root) {
        const std::string_view trimmed = unicode::trim_whitespace(*source_root);
        if (!trimmed.empty()) root = std::string(trimmed);
    }
    if (!root && existing_data && existing_data->is_object() && existing_data->contains("projection")) {
        const auto& old = (*existing_data)["projection"];
        if (old.is_object() && old.contains("sourceRoot") && old["sourceRoot"].is_string()) {
            root = old["sourceRoot"].get<std::string>();
        }
    }
    if (root) inner["sourceRoot"] = *root;
}

std::string projected_title(const wiki::WikiItem& item) {
    // The ledger bounds a title in bytes, the wiki in characters: cut the
    // mirror's copy on a character so a long non-ASCII title still saves.
    const std::string_view trimmed_title = unicode::trim_whitespace(item.title);
    return trimmed_title.empty() ? "Wiki item " + item.id
                                 : std::string(cut_at_char_boundary(trimmed_title, MAX_PROJECTED_TITLE_BYTES));
}

Result<std::string> project_wiki_item(ledger::MemoryStore& store, const WikiProjection& projection,
                                      std::string_view account_ref, const wiki::WikiItem& item,
                                      const std::optional<std::string>& source_root, std::string_view now,
                                      bool keep_sealed, const std::string* sealed_markdown) {
    auto& db = store.connection();
    const std::string memory_id = wiki_memory_id(account_ref, item.id);
    const auto existing = TRY(ledger::read_raw(db, memory_id));
    const std::string created_at = existing ? existing->created_at : std::string(now);
    const std::int64_t expected_revision = existing ? existing->revision : 0;
    const bool sensitive =
        (existing && existing->field_classification == MemoryFieldClassification::sensitive) || keep_sealed;

    const std::string& body = sensitive && sealed_markdown ? *sealed_markdown : item.body;
    const bool truncated = body.size() > MAX_PROJECTED_BODY_BYTES;
    std::string markdown = body;
    if (truncated) {
        markdown = std::string(cut_at_char_boundary(body, PROJECTED_BODY_CUT_BYTES));
        markdown += TRUNCATION_MARKER;
    }
    json::Value data = projection_object(account_ref, item, truncated);
    record_imported_source_origin(data, item, source_root,
                                  existing ? std::optional<json::Value>(existing->data) : std::nullopt);

    std::string title = projected_title(item);

    // The user's text handed in to be sealed is there because the screen
    // found a credential in it; the wiki's title is the screened one, which
    // Memory may show while the record stays sealed.
    std::optional<std::string> screen_title;
    if (sensitive && sealed_markdown) screen_title = title;

    types::MemoryRecord record;
    record.memory_id = memory_id;
    record.kind = types::MemoryKind::fact;
    record.title = std::move(title);
    record.markdown = std::move(markdown);
    record.data = std::move(data);
    record.field_classification = sensitive ? MemoryFieldClassification::sensitive : MemoryFieldClassification::standard;
    record.tags = {item.kind == wiki::WikiKind::page ? "wiki-page" : "wiki-source", "wiki-projection", "talix-node"};
    record.provenance.source_kind = "default_wiki";
    record.provenance.source_id = std::string(account_ref);
    record.provenance.origin_agent_id = projection.agent_id;
    record.provenance.origin_device_id = projection.device_id;
    record.provenance.captured_at = std::string(now);
    record.provenance.evidence_refs = {"wiki.version." + item.version_id};
    record.confidence = 1.0;
    record.assertion_state = types::MemoryAssertionState::active;
    record.revision = expected_revision + 1;
    record.tombstone = item.deleted;
    record.hlc.wall_time = std::string(now);
    record.hlc.counter = record.revision;
    record.hlc.node_id = projection.device_id;
    record.origin_device_id = projection.device_id;
    record.event_id = "event.wiki." + crypto::Uuid::random_v4().compact();
    record.created_at = created_at;
    record.updated_at = std::string(now);

    types::MemoryWriteOutcome outcome;
    if (sensitive) {
        if (!projection.field_cipher) return fail("a sealed record's new revision requires the field cipher");
        outcome = TRY(
            store.write_sensitive(std::move(record), expected_revision, *projection.field_cipher, screen_title));
    } else {
        outcome = TRY(store.write(std::move(record), expected_revision));
    }
    if (!outcome.applied) {
        return fail("wiki projection for " + memory_id +
                    " was not applied; the Default Wiki and the node ledger would diverge");
    }
    TRY(project_edges(store, account_ref, item, memory_id, now));
    return memory_id;
}

Result<void> project_current_wiki_item(ledger::MemoryStore& store, const WikiProjection& projection,
                                       std::string_view account_ref, std::string_view item_id,
                                       const std::optional<std::string>& source_root, std::string_view now) {
    const auto item = TRY(wiki::load_current(store.connection(), account_ref, item_id));
    if (!item) return fail("wiki item is missing after its own write");
    TRY(project_wiki_item(store, projection, account_ref, *item, source_root, now, false));
    return {};
}

Result<WikiProjectionReport> backfill_wiki_projection_keeping_sealed(ledger::MemoryStore& store,
                                                                     const WikiProjection& projection,
                                                                     std::string_view account_ref,
                                                                     std::string_view now,
                                                                     const std::set<std::string>& sealed_item_ids) {
    TRY(wiki::ensure_schema(store.connection()));
    const auto snapshot = TRY(wiki::load_snapshot(store.connection(), account_ref));
    if (snapshot.items.empty()) return WikiProjectionReport{};
    return store.with_immediate_transaction([&](storage::Connection& db) -> Result<WikiProjectionReport> {
        // Every note is read at each activation (the start-up window counts
        // them); an earlier build's notes are projected here once.
        step_progress::Report progress(WIKI_BACKFILL_STEP, snapshot.items.size());
        WikiProjectionReport report;
        for (const auto& item : snapshot.items) {
            const auto existing = TRY(ledger::read_raw(db, wiki_memory_id(account_ref, item.id)));
            progress.advance();
            if (existing && is_up_to_date(*existing, item)) {
                ++report.unchanged;
                continue;
            }
            TRY(project_wiki_item(store, projection, account_ref, item, std::nullopt, now,
                                  sealed_item_ids.contains(item.id)));
            ++report.projected;
            report.projected_item_ids.push_back(item.id);
        }
        return report;
    });
}

Result<WikiProjectionReport> backfill_wiki_projection(ledger::MemoryStore& store, const WikiProjection& projection,
                                                      std::string_view account_ref, std::string_view now) {
    return backfill_wiki_projection_keeping_sealed(store, projection, account_ref, now, {});
}

}  // namespace talix::memory::projection
