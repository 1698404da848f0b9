// The sync state loader's ten SELECTs run plainly, the floor the benchmarks
// of the link state's readers compare against: every column of every row
// read as text.
#pragma once

#include <benchmark/benchmark.h>

#include <span>
#include <string>
#include <vector>

#include "storage/sqlite.h"

namespace talix::bench {

inline constexpr const char* SYNC_STATE_LOADER_QUERIES[] = {
    "SELECT enabled, bridge_base_url, contract_id, companion_route, sync_mode, pairing_status, last_sync_at, "
    "synced_conversation_count, synced_receipt_count, last_peer_error_code, last_peer_error_message, "
    "last_peer_error_at, last_peer_error_device_id, status, updated_at FROM ondova_sync_state "
    "WHERE owner_account_ref = ?1 AND id = 'default'",
    "SELECT id, label, direction, status, description FROM ondova_sync_domains WHERE owner_account_ref = ?1 "
    "ORDER BY label ASC",
    "SELECT id, label, platform, device_fingerprint_hash, status, paired_at, last_seen_at, metadata_json "
    "FROM ondova_devices WHERE owner_account_ref = ?1 ORDER BY last_seen_at IS NULL, last_seen_at DESC, label ASC",
    "SELECT domain_id, cursor, item_count, metadata_json, updated_at FROM ondova_sync_cursors "
    "WHERE owner_account_ref = ?1 ORDER BY domain_id ASC",
    "SELECT id, slug, name, runtime, role, profile_json, context_md, personality_md, runtime_json, "
    "receipts_json, source_device_id, updated_at FROM ondova_imported_agents WHERE owner_account_ref = ?1 "
    "ORDER BY name ASC",
    "SELECT summary_md, detailed_json, updated_at FROM ondova_talix_node_summary "
    "WHERE owner_account_ref = ?1 AND id = 'default'",
    "SELECT id, occurred_at, event_type, title, body_md, metadata_json FROM ondova_talix_node_events "
    "WHERE owner_account_ref = ?1 ORDER BY occurred_at DESC, id ASC LIMIT 1000",
    "SELECT id, label, kind, metadata_json, updated_at FROM ondova_talix_node_nodes "
    "WHERE owner_account_ref = ?1 ORDER BY label ASC LIMIT 1000",
    "SELECT id, source_id, target_id, relation, metadata_json, updated_at FROM ondova_talix_node_edges "
    "WHERE owner_account_ref = ?1 ORDER BY relation ASC, id ASC LIMIT 1000",
    "SELECT id, export_root, file_count, agent_count, memory_event_count, redaction_policy, manifest_json, "
    "created_at FROM ondova_export_receipts WHERE owner_account_ref = ?1 ORDER BY created_at DESC LIMIT 20",
};

// Runs each query with `account` bound, reading every cell as text; false
// after marking `state` with the error when one fails.
inline bool read_every_cell(benchmark::State& state, storage::Connection& db, std::span<const char* const> queries,
                            const std::string& account) {
    std::size_t cells = 0;
    for (const char* sql : queries) {
        auto rows = db.query_all(
            sql,
            [&cells](const storage::Statement& row) {
                std::vector<std::string> values;
                for (int c = 0; c < row.column_count(); ++c) values.push_back(row.column_text(c));
                cells += values.size();
                return values;
            },
            account);
        if (!rows) {
            state.SkipWithError(rows.error().c_str());
            return false;
        }
        benchmark::DoNotOptimize(rows);
    }
    benchmark::DoNotOptimize(cells);
    return true;
}

}  // namespace talix::bench
