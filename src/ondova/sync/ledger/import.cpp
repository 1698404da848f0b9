#include "ondova/sync/ledger/import.h"

#include <algorithm>
#include <string>

#include "base/unicode.h"
#include "common/ids.h"
#include "common/redaction.h"
#include "memory/vault/note_parsing.h"
#include "ondova/sync/ledger/conversion.h"
#include "ondova/sync/ledger/store.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

namespace authority = accounts::authority;
using identity::OndovaImportedAgent;
using identity::OndovaPairedDevice;
using identity::OndovaSyncCursor;
using identity::OndovaSyncImportPayload;

namespace {

// Members of a device's stored metadata that hold its credential checks; the
// payload's metadata (redacted) never replaces them.
constexpr std::string_view CREDENTIAL_MEMBERS[] = {"tokenHash", "nonceHash"};


// The paired device the payload's entry stands for, as it will be stored.
Result<OndovaPairedDevice> device_from_entry(storage::Connection& db, const identity::OndovaDeviceInput& entry,
                                             std::string_view owner, std::string_view now) {
    OndovaPairedDevice device;
    device.owner_account_ref = std::string(owner);
    device.label = given_text(entry.label).value_or("Ondova Android device");
    device.id = given_text(entry.id).value_or("device-" + stable_slug(device.label));
    if (device.id == "device-") device.id = "device-" + random_hex();
    device.platform = given_text(entry.platform).value_or("android");
    device.device_fingerprint_hash = given_text(entry.device_fingerprint_hash);
    device.status = normalize_ondova_pairing_status(given_text(entry.status), true, true);
    device.paired_at = std::string(now);
    device.last_seen_at = std::string(now);
    device.metadata = sanitize_json_value(entry.metadata ? *entry.metadata : json::Value::object());
    if (const auto stored = TRY(load_stored_ondova_device(db, owner, device.id))) {
        // A phone the owner revoked stays revoked, and the phone's own
        // credential checks survive the import.
        if (!ondova_device_is_live(stored->status)) device.status = stored->status;
        if (stored->metadata.is_object()) {
            for (const std::string_view member : CREDENTIAL_MEMBERS) {
                const auto kept = stored->metadata.find(member);
                if (kept == stored->metadata.end()) continue;
                if (!device.metadata.is_object()) device.metadata = json::Value::object();
                device.metadata[std::string(member)] = *kept;
            }
        }
    }
    return device;
}

Result<void> import_agent(storage::Connection& db, const identity::OndovaImportedAgentInput& entry,
                          std::string_view now, std::int64_t& receipt_counter) {
    OndovaImportedAgent agent;
    agent.name = std::string(unicode::trim_whitespace(entry.name));
    const std::string name_slug = stable_slug(agent.name);
    agent.id = given_text(entry.id).value_or(name_slug.empty() ? "ondova-agent-" + random_hex()
                                                               : "ondova-agent-" + name_slug);
    for (const std::string& candidate :
         {entry.slug ? stable_slug(*entry.slug) : std::string(), name_slug, stable_slug(agent.id), std::string("agent")}) {
        if (!candidate.empty()) {
            agent.slug = candidate;
            break;
        }
    }
    agent.runtime = given_text(entry.runtime).value_or("Ondova");
    agent.role = given_text(entry.role).value_or("mobile_import");
    agent.profile = sanitize_json_value(entry.profile ? *entry.profile : json::Value::object());
    agent.runtime_state = sanitize_json_value(entry.runtime_state ? *entry.runtime_state : json::Value::object());
    agent.context_md = talix::memory::vault::sanitize_markdown(entry.context_md.value_or(""));
    agent.personality_md = talix::memory::vault::sanitize_markdown(entry.personality_md.value_or(""));
    if (entry.receipts) {
        for (const auto& receipt : *entry.receipts) agent.receipts.push_back(sanitize_json_value(receipt));
        receipt_counter += static_cast<std::int64_t>(entry.receipts->size());
    }
    agent.source_device_id = given_text(entry.source_device_id);
    agent.updated_at = std::string(now);
    const auto active = TRY(authority::active(db));
    return upsert_ondova_imported_agent(db, active.owner_account_ref, agent);
}

Result<void> import_node_memory(storage::Connection& db, const OndovaSyncImportPayload& payload,
                                std::string_view now) {
    if (payload.talix_node_memory) {
        const auto memory = ondova_memory_from_input(*payload.talix_node_memory, now);
        TRY(upsert_ondova_memory_summary(db, memory));
        for (const auto& event : memory.events) TRY(upsert_ondova_memory_event(db, event));
        for (const auto& node : memory.nodes) TRY(upsert_ondova_memory_node(db, node));
        for (const auto& edge : memory.edges) TRY(upsert_ondova_memory_edge(db, edge));
    }
    if (payload.messages) {
        for (std::size_t i = 0; i < payload.messages->size(); ++i) {
            TRY(upsert_ondova_memory_event(db, ondova_event_from_generic_record((*payload.messages)[i], "message", i, now)));
        }
    }
    if (payload.projects) {
        for (std::size_t i = 0; i < payload.projects->size(); ++i) {
            TRY(upsert_ondova_memory_node(db, ondova_node_from_generic_record((*payload.projects)[i], i + 1, now)));
        }
    }
    if (payload.receipts.values) {
        for (std::size_t i = 0; i < payload.receipts.values->size(); ++i) {
            TRY(upsert_ondova_memory_event(
                db, ondova_event_from_generic_record((*payload.receipts.values)[i], "receipt", i, now)));
        }
    }
    return {};
}

}  // namespace

Result<void> import_ondova_payload_in_transaction(storage::Connection& db, const OndovaSyncImportPayload& payload,
                                                  std::string_view owner_account_ref) {
    const std::string now = now_rfc3339();
    std::int64_t receipt_counter = 0;

    auto state = TRY(load_ondova_sync_state(db));
    state.enabled = true;
    if (auto url = given_text(payload.bridge_base_url)) state.bridge_base_url = std::move(url);
    state.sync_mode = given_text(payload.sync_mode).value_or("pull_only");
    std::optional<OndovaPairedDevice> device;
    if (payload.device) device = TRY(device_from_entry(db, *payload.device, owner_account_ref, now));
    // The sending phone counts as live unless the owner revoked it.
    bool live = device && ondova_device_is_live(device->status);
    for (const auto& paired : state.paired_devices) live = live || ondova_device_is_live(paired.status);
    state.pairing_status = normalize_ondova_pairing_status(given_text(payload.pairing_status), live, true);
    state.last_sync_at = now;
    const auto message_count = static_cast<std::int64_t>(payload.messages ? payload.messages->size() : 0);
    state.synced_conversation_count = std::max({state.synced_conversation_count,
                                                payload.conversation_count.value_or(message_count), message_count});
    state.status = given_text(payload.status).value_or(std::string(IMPORT_DEFAULT_STATUS));
    state.updated_at = now;

    if (device) TRY(upsert_ondova_device(db, *device));
    if (payload.domains) {
        for (const auto& domain : *payload.domains) TRY(upsert_ondova_domain(db, domain, true));
    }
    if (payload.cursors) {
        for (const auto& entry : *payload.cursors) {
            OndovaSyncCursor cursor;
            cursor.owner_account_ref = std::string(owner_account_ref);
            cursor.domain_id = stable_slug(entry.domain_id);
            cursor.cursor = given_text(entry.cursor);
            cursor.item_count = std::max<std::int64_t>(entry.item_count.value_or(0), 0);
            cursor.metadata = sanitize_json_value(entry.metadata ? *entry.metadata : json::Value::object());
            cursor.updated_at = now;
            TRY(upsert_ondova_cursor(db, cursor));
        }
    }
    if (payload.agents) {
        for (const auto& entry : *payload.agents) TRY(import_agent(db, entry, now, receipt_counter));
    }
    TRY(import_node_memory(db, payload, now));
    if (payload.receipts.values) receipt_counter += static_cast<std::int64_t>(payload.receipts.values->size());
    state.synced_receipt_count = std::max(state.synced_receipt_count, receipt_counter);
    return upsert_ondova_sync_state(db, state);
}

Result<void> import_ondova_payload_for_authority(storage::Connection& db, OndovaSyncImportPayload payload,
                                                 const authority::ActiveAccountAuthority& captured) {
    const auto active = TRY(authority::active(db));
    TRY(accounts::ref::validate_account_ref(captured.owner_account_ref));
    if (captured.owner_account_ref != active.owner_account_ref) return fail(std::string(authority::OTHER_ACCOUNT));
    // Immediate: the import reads the summary before it writes, and a
    // deferred reader whose upgrade meets another writer fails at once.
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail(std::string(IMPORT_BEGIN_FAILED) + transaction.error());
    TRY(import_ondova_payload_in_transaction(db, payload, captured.owner_account_ref));
    TRY(authority::assert_unchanged(db, captured));
    if (auto committed = transaction->commit(); !committed) {
        return fail(std::string(IMPORT_COMMIT_FAILED) + committed.error());
    }
    return {};
}

Result<void> import_ondova_payload(storage::Connection& db, OndovaSyncImportPayload payload) {
    auto guard = TRY(authority::transition());
    const auto active = TRY(authority::active(db));
    return import_ondova_payload_for_authority(db, std::move(payload), active);
}

}  // namespace talix::ondova::ledger
