// Every statement on the ten tables of the phone link's summary: the state
// row, sync domains, paired devices and sync cursors; the imported agents and
// export receipts; the imported node memory (summary, events, nodes, edges);
// the loader that assembles the whole summary and the seeding of an account's
// default rows. Each operation reads the active account authority itself and
// scopes its rows by the authority's reference: readers answer defaults or
// empty lists while nobody is signed in, writers refuse. Writers run one
// statement each and open no transaction, so a caller that needs several
// writes to land together holds its own. A caller that loads the summary,
// changes it and writes it back holds the account transition lock and
// asserts the authority unchanged before it commits: the loader reads the
// authority afresh at each step and does not pin one account.
// Runs on the caller's thread with the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ondova/sync/defaults.h"
#include "ondova/sync/records.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::ledger {

inline constexpr std::size_t NODE_MEMORY_LIST_LIMIT = 1000;
inline constexpr std::size_t EXPORT_RECEIPT_LIST_LIMIT = 20;

// ---------------------------------------------------------------- node memory

[[nodiscard]] Result<identity::OndovaTalixNodeMemory> load_ondova_talix_node_memory(storage::Connection& db);
// Newest occurred_at text first, then ascending id; at most 1000.
[[nodiscard]] Result<std::vector<identity::OndovaTalixNodeEvent>> load_ondova_talix_node_events(
    storage::Connection& db);
// By label; at most 1000.
[[nodiscard]] Result<std::vector<identity::OndovaTalixNodeNode>> load_ondova_talix_node_nodes(storage::Connection& db);
// By relation, then id; at most 1000.
[[nodiscard]] Result<std::vector<identity::OndovaTalixNodeEdge>> load_ondova_talix_node_edges(storage::Connection& db);
// The summary row (id 'default') from summaryMd, detailed and updatedAt; the
// record's lists are not written.
[[nodiscard]] Result<void> upsert_ondova_memory_summary(storage::Connection& db,
                                                        const identity::OndovaTalixNodeMemory& memory);
[[nodiscard]] Result<void> upsert_ondova_memory_event(storage::Connection& db,
                                                      const identity::OndovaTalixNodeEvent& event);
[[nodiscard]] Result<void> upsert_ondova_memory_node(storage::Connection& db, const identity::OndovaTalixNodeNode& node);
[[nodiscard]] Result<void> upsert_ondova_memory_edge(storage::Connection& db, const identity::OndovaTalixNodeEdge& edge);

// ------------------------------------------------- imported agents, receipts

// Ordered by name (byte order); no row limit.
[[nodiscard]] Result<std::vector<identity::OndovaImportedAgent>> load_ondova_imported_agents(storage::Connection& db);
// The 20 newest by created_at text, newest first.
[[nodiscard]] Result<std::vector<identity::OndovaExportReceipt>> load_ondova_export_receipts(storage::Connection& db);
// A plain insert: a receipt id already stored fails with the database's text.
[[nodiscard]] Result<void> insert_ondova_export_receipt(storage::Connection& db,
                                                        const identity::OndovaExportReceipt& receipt);
// Replaces the agent whole under `owner_account_ref` (the caller checked it
// is the active account's).
[[nodiscard]] Result<void> upsert_ondova_imported_agent(storage::Connection& db, std::string_view owner_account_ref,
                                                        const identity::OndovaImportedAgent& agent);
// The agents whose id is one of `included_ids`, in their order.
[[nodiscard]] std::vector<identity::OndovaImportedAgent> narrow_to_export_selection(
    const std::vector<identity::OndovaImportedAgent>& agents, const std::vector<std::string>& included_ids);
// The distinct ids of the agents, in byte order.
[[nodiscard]] std::set<std::string> imported_agent_ids(const std::vector<identity::OndovaImportedAgent>& agents);

// ------------------------------------------------------ the summary and rows

// The whole summary of the signed-in account (the default summary while
// nobody is signed in), with the stored pairing status normalised, legacy
// contract ids and routes replaced and a stale status sentence rewritten.
// Writes nothing.
[[nodiscard]] Result<identity::OndovaSyncState> load_ondova_sync_state(storage::Connection& db);
// The state row from the record's scalar fields; peer_callback_url is kept.
[[nodiscard]] Result<void> upsert_ondova_sync_state(storage::Connection& db, const identity::OndovaSyncState& state);
// replace false: an existing row with the id stays as it is.
[[nodiscard]] Result<void> upsert_ondova_domain(storage::Connection& db, const identity::OndovaSyncDomain& domain,
                                                bool replace);
// The device's ownerAccountRef must be the active account's.
[[nodiscard]] Result<void> upsert_ondova_device(storage::Connection& db, const identity::OndovaPairedDevice& device);
// The cursor's ownerAccountRef must be the active account's.
[[nodiscard]] Result<void> upsert_ondova_cursor(storage::Connection& db, const identity::OndovaSyncCursor& cursor);

// What is stored of one device of the account: its status and metadata.
struct StoredOndovaDevice {
    std::string status;
    json::Value metadata;
};
[[nodiscard]] Result<std::optional<StoredOndovaDevice>> load_stored_ondova_device(storage::Connection& db,
                                                                                  std::string_view owner_account_ref,
                                                                                  std::string_view device_id);

// Gives the signed-in account its state row, default domains and node-memory
// summary row where they are missing; never overwrites. Nothing while nobody
// is signed in.
[[nodiscard]] Result<void> ensure_default_ondova_sync(storage::Connection& db);

}  // namespace talix::ondova::ledger
