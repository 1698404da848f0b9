#include "memory/backup/merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/unicode.h"
#include "crypto/sha256.h"
#include "memory/backup/codec.h"
#include "memory/node/capture.h"
#include "memory/node/text_safety.h"
#include "memory/ledger/normalize.h"
#include "memory/ledger/reads.h"
#include "memory/types/rules.h"

namespace talix::memory::backup {

namespace {

constexpr std::size_t TITLE_LIMIT = 160;
constexpr std::size_t BODY_LIMIT = 240;
constexpr std::size_t NODES_PER_TRANSACTION = 100;
constexpr std::size_t EDGES_PER_TRANSACTION = 500;

std::optional<std::string> nonblank_text(const json::Value& payload, const char* name) {
    if (!payload.is_object()) return std::nullopt;
    const auto found = payload.find(name);
    if (found == payload.end() || !found->is_string()) return std::nullopt;
    const std::string_view trimmed = unicode::trim_whitespace(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

const std::string* text_member(const json::Value& payload, const char* name) {
    if (!payload.is_object()) return nullptr;
    const auto found = payload.find(name);
    if (found == payload.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

types::MemoryKind kind_of(std::string_view node_type, std::string_view key_text) {
    using types::MemoryKind;
    const auto any = [&](std::initializer_list<std::string_view> names) {
        for (const auto name : names) {
            if (node_type == name) return true;
        }
        return false;
    };
    if (node_type == "Preference") return MemoryKind::preference;
    if (node_type == "ProfileFact") {
        const bool preference =
            key_text.find("preference") != std::string_view::npos || key_text.starts_with("preferred_");
        return preference ? MemoryKind::preference : MemoryKind::fact;
    }
    if (any({"Person", "User", "Agent", "Place", "Device", "Company", "Vehicle"})) return MemoryKind::entity;
    if (any({"Project", "Repo", "Build"})) return MemoryKind::project;
    if (node_type == "Conversation") return MemoryKind::thread;
    if (any({"Task", "Goal", "WorkOrder", "Checklist"})) return MemoryKind::task;
    if (node_type == "Decision") return MemoryKind::decision;
    if (any({"Blocker", "Problem", "Bug"})) return MemoryKind::blocker;
    if (node_type == "Asset") return MemoryKind::asset;
    return MemoryKind::journal;
}

double confidence_of(const json::Value& payload) {
    const auto text = nonblank_text(payload, "confidence");
    if (!text) return 0.65;
    const std::string lowered = unicode::ascii_lower(*text);
    if (lowered == "low") return 0.35;
    if (lowered == "high") return 0.9;
    return 0.65;
}

// The ledger's title limit is in bytes, the safe text's in characters: cut
// to the byte limit on a character boundary.
std::string cut_to_bytes(std::string text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = 0;
    unicode::for_each_scalar(text, [&](char32_t, std::size_t offset, std::size_t length) {
        if (offset + length <= max_bytes) cut = offset + length;
    });
    text.resize(cut);
    return std::string(unicode::trim_whitespace(text));
}

Result<std::string> utc_text(std::int64_t millis) {
    auto text = millis_to_utc_text(millis);
    if (!text) return fail(std::string(IMPORT_INVALID_TIMESTAMP));
    return std::move(*text);
}

bool newer_than_stored(std::string_view stored_updated_at, std::int64_t incoming) {
    auto stored = timestamp_millis(stored_updated_at);
    return stored && *stored < incoming;
}

struct Maps {
    std::unordered_map<std::string, types::MemoryRecord> existing;
    std::unordered_map<std::string, std::string> fact_keys;
    std::unordered_map<std::string, std::string> node_ids;
};

enum class NodeResult { added, updated, skipped, future_dated };

bool future_dated(std::int64_t created_at, std::int64_t updated_at, std::int64_t latest_allowed) {
    return created_at > latest_allowed || updated_at > latest_allowed;
}

Result<NodeResult> merge_node(ledger::MemoryStore& store, const PortableBackupNode& node, Maps& maps,
                              const PortableBackupImportPrincipal& principal, const cipher::MemoryFieldCipher* cipher,
                              std::int64_t latest_allowed) {
    // Left out before its id is mapped, so its edges keep their own ends.
    if (future_dated(node.created_at, node.updated_at, latest_allowed)) return NodeResult::future_dated;
    const bool profile_fact = node.node_type == PROFILE_FACT_NODE_TYPE;
    std::optional<std::string> key;
    if (profile_fact) {
        if (auto raw = nonblank_text(node.payload, "key")) {
            std::string normalised = node::safe_memory_key(*raw);
            if (!normalised.empty()) key = std::move(normalised);
        }
    }
    std::string memory_id = node.node_id;
    if (key) {
        if (const auto found = maps.fact_keys.find(*key); found != maps.fact_keys.end()) memory_id = found->second;
    }
    maps.node_ids[node.node_id] = memory_id;

    const types::MemoryRecord* existing = nullptr;
    if (const auto found = maps.existing.find(memory_id); found != maps.existing.end()) {
        existing = &found->second;
        if (!newer_than_stored(existing->updated_at, node.updated_at)) return NodeResult::skipped;
    }

    const std::string updated_at = TRY(utc_text(node.updated_at));
    const std::string node_created_at = TRY(utc_text(node.created_at));
    const std::string created_at = existing ? existing->created_at : node_created_at;

    json::Value tagged = tagged_import_payload(node.payload, profile_fact);
    const std::string* key_member = text_member(tagged, "key");
    const std::string key_text = node::safe_memory_key(key_member ? *key_member : memory_id);
    const std::string* value_member = text_member(tagged, "value");
    std::string value_text = node::safe_memory_text(value_member ? *value_member : node.label, BODY_LIMIT);
    // A profile fact's body is its value, as the capture writes it; other
    // records take the exported body when the file carries one.
    std::string body = node.body && !profile_fact ? *node.body : value_text;
    std::string title = cut_to_bytes(node::safe_memory_text(node.label, TITLE_LIMIT), ledger::MAX_TITLE_BYTES);
    // A source agent that is no identifier would make the ledger refuse the
    // whole record; the importing agent stands in.
    std::string source_agent(principal.agent_id);
    if (const std::string* agent = text_member(tagged, "sourceAgent");
        agent && !unicode::trim_whitespace(*agent).empty() && types::validate_continuity_id("sourceAgent", *agent)) {
        source_agent = *agent;
    }
    const std::int64_t revision = existing ? existing->revision + 1 : 1;

    types::MemoryRecord record;
    record.memory_id = memory_id;
    record.kind = kind_of(node.node_type, key_text);
    record.title = std::move(title);
    if (profile_fact) {
        record.event_id = node::profile_fact_event_id(key_text, value_text, revision);
    } else {
        record.event_id = "backup-import:" + crypto::sha256_hex(memory_id + ":" + std::to_string(node.updated_at));
    }
    record.markdown = std::move(body);
    record.data = std::move(tagged);
    record.field_classification = types::MemoryFieldClassification::standard;
    record.tags = {"talix-node", "portable-backup-import"};
    std::set<std::string> tags(record.tags.begin(), record.tags.end());
    for (const auto& tag : node.tags.value_or(std::vector<std::string>{})) {
        const std::string trimmed(unicode::trim_whitespace(tag));
        if (!trimmed.empty() && tags.insert(trimmed).second) record.tags.push_back(trimmed);
    }
    std::set<std::string> links;
    for (const auto& link : node.links.value_or(std::vector<std::string>{})) {
        const std::string trimmed(unicode::trim_whitespace(link));
        if (!trimmed.empty() && links.insert(trimmed).second) record.links.push_back(trimmed);
    }
    record.project_id = nonblank_text(node.payload, "projectId");
    record.thread_id = nonblank_text(node.payload, "sourceConversationId");
    record.provenance.source_kind = "portable_backup_import";
    record.provenance.source_id = std::string(principal.account_ref);
    record.provenance.origin_agent_id = source_agent;
    record.provenance.origin_device_id = std::string(principal.device_id);
    record.provenance.captured_at = updated_at;
    if (auto message = nonblank_text(node.payload, "sourceMessageId")) {
        record.provenance.evidence_refs.push_back(std::move(*message));
    }
    record.confidence = confidence_of(node.payload);
    record.assertion_state = types::MemoryAssertionState::active;
    if (existing) record.correction_of = existing->event_id;
    record.revision = revision;
    record.tombstone = false;
    record.hlc = types::HybridLogicalClock{updated_at, revision, std::string(principal.device_id)};
    record.origin_device_id = std::string(principal.device_id);
    record.created_at = created_at;
    record.updated_at = updated_at;

    // A node the ledger's gate refuses is skipped rather than ending the
    // merge half-way with no counts.
    if (!ledger::normalize_record(record, false)) return NodeResult::skipped;
    const std::optional<std::int64_t> expected = existing ? existing->revision : 0;
    auto outcome = TRY(store.write_preserving_classification(std::move(record), expected, cipher));
    if (!outcome.applied) return NodeResult::skipped;

    const NodeResult result = existing ? NodeResult::updated : NodeResult::added;
    if (key) {
        maps.fact_keys[*key] = memory_id;
        const std::string* value = text_member(outcome.record.data, "value");
        TRY(store.upsert_node_embedding(memory_id, outcome.record.event_id, *key, value ? *value : "",
                                        outcome.record.updated_at));
    }
    maps.existing[memory_id] = std::move(outcome.record);
    return result;
}

enum class EdgeResult { added, updated, skipped, future_dated };

Result<EdgeResult> merge_edge(storage::Connection& db, const PortableBackupEdge& edge, const Maps& maps,
                              std::int64_t latest_allowed) {
    if (future_dated(edge.created_at, edge.updated_at, latest_allowed)) return EdgeResult::future_dated;
    const auto mapped = [&](const std::string& id) {
        const auto found = maps.node_ids.find(id);
        return found != maps.node_ids.end() ? found->second : id;
    };
    const std::string from = mapped(edge.from_node_id);
    const std::string to = mapped(edge.to_node_id);
    const std::string edge_id = derived_edge_id(edge.edge_type, from, to);

    struct Row {
        std::string created_at;
        std::string updated_at;
    };
    auto row = TRY(db.query_one(
        "SELECT created_at, updated_at FROM memory_node_edges WHERE edge_id=?1",
        [](const storage::Statement& s) { return Row{s.column_text(0), s.column_text(1)}; }, edge_id));
    if (row && !newer_than_stored(row->updated_at, edge.updated_at)) return EdgeResult::skipped;

    const std::string edge_created_at = TRY(utc_text(edge.created_at));
    const std::string updated_at = TRY(utc_text(edge.updated_at));
    const std::string created_at = row ? row->created_at : edge_created_at;
    const std::string payload_json = TRY(json::write_compact(tagged_import_payload(edge.payload, false)));
    TRY(db.execute(
        "INSERT INTO memory_node_edges (edge_id, edge_type, from_node_id, to_node_id, payload_json, created_at,"
        " updated_at, schema_version) VALUES (?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(edge_id) DO UPDATE SET"
        " edge_type=excluded.edge_type, from_node_id=excluded.from_node_id, to_node_id=excluded.to_node_id,"
        " payload_json=excluded.payload_json, updated_at=excluded.updated_at, schema_version=excluded.schema_version",
        edge_id, edge.edge_type, from, to, payload_json, created_at, updated_at, edge.schema_version));
    return row ? EdgeResult::updated : EdgeResult::added;
}

// Runs `step` over the items in transactions of `per_transaction` items, so
// a large file does not pay one commit per row while no transaction holds
// the write lock near another connection's busy time-out. A failing step
// ends the merge, but the items before it stay written: its transaction
// commits what was done, then the failure is returned.
template <class Item, class Step>
Result<void> in_chunks(ledger::MemoryStore& store, const std::vector<Item>& items, std::size_t per_transaction,
                       Step&& step) {
    std::optional<std::string> failure;
    for (std::size_t start = 0; start < items.size() && !failure; start += per_transaction) {
        const std::size_t end = std::min(items.size(), start + per_transaction);
        TRY(store.with_immediate_transaction([&](storage::Connection&) -> Result<void> {
            for (std::size_t i = start; i < end; ++i) {
                if (auto done = step(items[i]); !done) {
                    failure = std::move(done).error();
                    break;
                }
            }
            return {};
        }));
    }
    if (failure) return fail(std::move(*failure));
    return {};
}

}  // namespace

json::Value tagged_import_payload(const json::Value& payload, bool profile_fact) {
    json::Value out = payload.is_object() ? payload : json::Value::object({{"value", payload}});
    if (profile_fact) {
        const auto found = out.find("provenance");
        if (found != out.end() && found->is_string()) {
            const std::string provenance = found->get<std::string>();
            if (!unicode::trim_whitespace(provenance).empty() && provenance != "import") {
                out["originalProvenance"] = provenance;
            }
        }
        // The card's rules read "provenance": a restored fact keeps the one it
        // was stored with (a restored preferred name stays "user_stated");
        // the import itself is marked by "importProvenance" alone.
        if (!out.contains("originalProvenance")) out["provenance"] = "import";
    }
    out["importProvenance"] = "import";
    return out;
}

Result<PortableBackupImportSummary> merge_portable_backup(ledger::MemoryStore& store,
                                                         const PortableBackupEnvelope& envelope,
                                                         const PortableBackupImportPrincipal& principal,
                                                         const cipher::MemoryFieldCipher* cipher,
                                                         std::optional<std::int64_t> now_millis) {
    TRY(validate_portable_backup(envelope));
    const std::int64_t now = now_millis.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
    const std::int64_t latest_allowed = now + IMPORT_FUTURE_TOLERANCE_MILLIS;
    PortableBackupImportSummary summary;
    summary.sensitive_skipped_count = envelope.counts.sensitive_skipped_count;

    Maps maps;
    for (auto& record : TRY(ledger::list(store.connection(), false))) {
        if (auto raw = nonblank_text(record.data, "key")) {
            std::string key = node::safe_memory_key(*raw);
            if (!key.empty()) maps.fact_keys[std::move(key)] = record.memory_id;
        }
        std::string id = record.memory_id;
        maps.existing.emplace(std::move(id), std::move(record));
    }

    const auto merge_one_node = [&](const PortableBackupNode& node) -> Result<void> {
        switch (TRY(merge_node(store, node, maps, principal, cipher, latest_allowed))) {
            case NodeResult::added: ++summary.nodes_added; break;
            case NodeResult::updated: ++summary.nodes_updated; break;
            case NodeResult::skipped: ++summary.nodes_skipped; break;
            case NodeResult::future_dated:
                ++summary.nodes_skipped;
                ++summary.future_dated_skipped_count;
                break;
        }
        return {};
    };
    const auto merge_one_edge = [&](const PortableBackupEdge& edge) -> Result<void> {
        switch (TRY(merge_edge(store.connection(), edge, maps, latest_allowed))) {
            case EdgeResult::added: ++summary.edges_added; break;
            case EdgeResult::updated: ++summary.edges_updated; break;
            case EdgeResult::skipped: ++summary.edges_skipped; break;
            case EdgeResult::future_dated:
                ++summary.edges_skipped;
                ++summary.future_dated_skipped_count;
                break;
        }
        return {};
    };
    TRY(in_chunks(store, envelope.payload.nodes, NODES_PER_TRANSACTION, merge_one_node));
    TRY(in_chunks(store, envelope.payload.edges, EDGES_PER_TRANSACTION, merge_one_edge));
    return summary;
}

Result<PortableBackupImportSummary> import_portable_backup_file(ledger::MemoryStore& store, const std::string& path,
                                                                const PortableBackupImportPrincipal& principal,
                                                                const cipher::MemoryFieldCipher* cipher) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(std::strerror(errno));
    if (static_cast<std::uint64_t>(info.st_size) > MAX_BACKUP_FILE_BYTES) {
        return fail("TALIX Node backups cannot exceed 50 MB.");
    }

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return fail(std::strerror(error));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // A file that grew after its size was checked is still bounded.
        if (text.size() > MAX_BACKUP_FILE_BYTES) {
            ::close(fd);
            return fail("TALIX Node backups cannot exceed 50 MB.");
        }
    }
    ::close(fd);
    if (!unicode::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");

    const auto envelope = TRY(decode_portable_backup(text));
    return merge_portable_backup(store, envelope, principal, cipher);
}

}  // namespace talix::memory::backup
