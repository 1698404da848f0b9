// SQL of continuity schema version 8: the account authority row seeded from
// `account_state`, revocation of all pairing trust, the quarantine of every
// existing row, the move of the 33 workspace-wide tables to `*_legacy_v8`, and
// the account-scoped tables and indexes. Included only by schema.cpp.
// Released text: never edit a byte (the ledger checksums it).
#pragma once

#include <string_view>

namespace talix::ondova::migrations::schema {

inline constexpr std::string_view SQL_V8 = R"sql(
-- Registered by the phone-link migration owner as immutable version 8.
CREATE TABLE IF NOT EXISTS ondova_account_authority (
    id TEXT PRIMARY KEY CHECK (id = 'default'),
    active_account_ref TEXT,
    authority_revision INTEGER NOT NULL,
    transition_state TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ondova_account_quarantine (
    source_table TEXT NOT NULL,
    source_key TEXT NOT NULL,
    reason TEXT NOT NULL,
    quarantined_at TEXT NOT NULL,
    PRIMARY KEY (source_table, source_key)
);

-- The authority starts from the signed-in account of account_state; only a
-- positive integer account id makes an active reference.
INSERT INTO ondova_account_authority (id, active_account_ref, authority_revision, transition_state, updated_at)
SELECT 'default',
       CASE WHEN signed_in = 1 AND typeof(account_id) = 'integer' AND account_id > 0
            THEN 'account.' || account_id ELSE NULL END,
       1,
       CASE WHEN signed_in = 1 AND typeof(account_id) = 'integer' AND account_id > 0
            THEN 'active' ELSE 'signed_out' END,
       updated_at
FROM account_state
WHERE id = 'default'
  AND NOT EXISTS (SELECT 1 FROM ondova_account_authority WHERE id = 'default');

INSERT INTO ondova_account_authority (id, active_account_ref, authority_revision, transition_state, updated_at)
SELECT 'default', NULL, 1, 'signed_out', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
WHERE NOT EXISTS (SELECT 1 FROM ondova_account_authority WHERE id = 'default');

-- No pairing survives the move to account scope: every phone pairs again.
UPDATE ondova_pairing_sessions
SET status = CASE WHEN status IN ('ready_to_pair', 'pairing') THEN 'expired' ELSE status END,
    setup_code = '',
    token = '',
    nonce = ''
WHERE status IN ('ready_to_pair', 'pairing')
   OR setup_code <> ''
   OR token <> ''
   OR nonce <> '';
UPDATE ondova_pairing_bootstraps SET status = 'expired' WHERE status = 'pending';
UPDATE ondova_trusted_devices
SET state = 'revoked', revoked_at = COALESCE(revoked_at, trusted_at)
WHERE state = 'trusted';
UPDATE ondova_device_sessions SET revoked_at = issued_at WHERE revoked_at IS NULL;
UPDATE ondova_devices SET status = 'revoked' WHERE status <> 'revoked';

-- Every existing row is quarantined: none has a proven owner account.
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_sync_state', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_sync_state WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_devices', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_devices WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_pairing_sessions', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_pairing_sessions WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_sync_domains', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_sync_domains WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_sync_cursors', domain_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_sync_cursors WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_imported_agents', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_imported_agents WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_talix_node_summary', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_talix_node_summary WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_talix_node_events', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_talix_node_events WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_talix_node_nodes', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_talix_node_nodes WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_talix_node_edges', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_talix_node_edges WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_export_receipts', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_export_receipts WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_pairing_bootstraps', id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_pairing_bootstraps WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_trusted_devices', trust_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_trusted_devices WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_device_sessions', session_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_device_sessions WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_session_requests', 'v1:' || hex(session_id) || ':' || hex(request_id), 'legacy_owner_missing',
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_session_requests WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_ledger', event_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_ledger WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_idempotency', 'v1:' || hex(trusted_device_id) || ':' || hex(idempotency_key),
       'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_idempotency WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_cursors', 'v1:' || hex(device_id) || ':' || hex(stream_id), 'legacy_owner_missing',
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_cursors WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_gaps', gap_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_gaps WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_blob_manifests', blob_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_blob_manifests WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_conflicts', conflict_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_conflicts WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_receipts', receipt_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_receipts WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_entities', entity_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_entities WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_contacts_agents', entity_id, 'legacy_owner_missing',
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_contacts_agents WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_conversations', conversation_id, 'legacy_owner_missing',
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_conversations WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_conversation_participants', 'v1:' || hex(conversation_id) || ':' || hex(participant_id),
       'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_conversation_participants WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_messages', message_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_messages WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_rich_message_blocks', card_id, 'legacy_owner_missing',
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_rich_message_blocks WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_tool_cards', card_id, 'legacy_owner_missing', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_tool_cards WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_active_thinking_cards', card_id, 'legacy_owner_missing',
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_active_thinking_cards WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_attachments', attachment_id, 'legacy_owner_missing',
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_attachments WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_receipt_projection', receipt_id, 'legacy_owner_missing',
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_receipt_projection WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;
INSERT INTO ondova_account_quarantine (source_table, source_key, reason, quarantined_at)
SELECT 'ondova_continuity_served_cursors', 'v1:' || hex(device_id) || ':' || hex(stream_id), 'legacy_owner_missing',
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
FROM ondova_continuity_served_cursors WHERE true ON CONFLICT (source_table, source_key) DO NOTHING;

-- The workspace-wide tables move aside, last quarantined first; their rows
-- wait there for the legacy claim.
ALTER TABLE ondova_continuity_served_cursors RENAME TO ondova_continuity_served_cursors_legacy_v8;
ALTER TABLE ondova_continuity_receipt_projection RENAME TO ondova_continuity_receipt_projection_legacy_v8;
ALTER TABLE ondova_continuity_attachments RENAME TO ondova_continuity_attachments_legacy_v8;
ALTER TABLE ondova_continuity_active_thinking_cards RENAME TO ondova_continuity_active_thinking_cards_legacy_v8;
ALTER TABLE ondova_continuity_tool_cards RENAME TO ondova_continuity_tool_cards_legacy_v8;
ALTER TABLE ondova_continuity_rich_message_blocks RENAME TO ondova_continuity_rich_message_blocks_legacy_v8;
ALTER TABLE ondova_continuity_messages RENAME TO ondova_continuity_messages_legacy_v8;
ALTER TABLE ondova_continuity_conversation_participants RENAME TO ondova_continuity_conversation_participants_legacy_v8;
ALTER TABLE ondova_continuity_conversations RENAME TO ondova_continuity_conversations_legacy_v8;
ALTER TABLE ondova_continuity_contacts_agents RENAME TO ondova_continuity_contacts_agents_legacy_v8;
ALTER TABLE ondova_continuity_entities RENAME TO ondova_continuity_entities_legacy_v8;
ALTER TABLE ondova_continuity_receipts RENAME TO ondova_continuity_receipts_legacy_v8;
ALTER TABLE ondova_continuity_conflicts RENAME TO ondova_continuity_conflicts_legacy_v8;
ALTER TABLE ondova_continuity_blob_manifests RENAME TO ondova_continuity_blob_manifests_legacy_v8;
ALTER TABLE ondova_continuity_gaps RENAME TO ondova_continuity_gaps_legacy_v8;
ALTER TABLE ondova_continuity_cursors RENAME TO ondova_continuity_cursors_legacy_v8;
ALTER TABLE ondova_continuity_idempotency RENAME TO ondova_continuity_idempotency_legacy_v8;
ALTER TABLE ondova_continuity_ledger RENAME TO ondova_continuity_ledger_legacy_v8;
ALTER TABLE ondova_session_requests RENAME TO ondova_session_requests_legacy_v8;
ALTER TABLE ondova_device_sessions RENAME TO ondova_device_sessions_legacy_v8;
ALTER TABLE ondova_trusted_devices RENAME TO ondova_trusted_devices_legacy_v8;
ALTER TABLE ondova_pairing_bootstraps RENAME TO ondova_pairing_bootstraps_legacy_v8;
ALTER TABLE ondova_export_receipts RENAME TO ondova_export_receipts_legacy_v8;
ALTER TABLE ondova_talix_node_edges RENAME TO ondova_talix_node_edges_legacy_v8;
ALTER TABLE ondova_talix_node_nodes RENAME TO ondova_talix_node_nodes_legacy_v8;
ALTER TABLE ondova_talix_node_events RENAME TO ondova_talix_node_events_legacy_v8;
ALTER TABLE ondova_talix_node_summary RENAME TO ondova_talix_node_summary_legacy_v8;
ALTER TABLE ondova_imported_agents RENAME TO ondova_imported_agents_legacy_v8;
ALTER TABLE ondova_sync_cursors RENAME TO ondova_sync_cursors_legacy_v8;
ALTER TABLE ondova_sync_domains RENAME TO ondova_sync_domains_legacy_v8;
ALTER TABLE ondova_pairing_sessions RENAME TO ondova_pairing_sessions_legacy_v8;
ALTER TABLE ondova_devices RENAME TO ondova_devices_legacy_v8;
ALTER TABLE ondova_sync_state RENAME TO ondova_sync_state_legacy_v8;

-- Account-scoped tables: owner_account_ref first, uniqueness in the indexes below.
CREATE TABLE ondova_sync_state (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 0,
    bridge_base_url TEXT,
    contract_id TEXT NOT NULL,
    companion_route TEXT NOT NULL,
    sync_mode TEXT NOT NULL,
    pairing_status TEXT NOT NULL,
    last_sync_at TEXT,
    synced_conversation_count INTEGER NOT NULL DEFAULT 0,
    synced_receipt_count INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_devices (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    label TEXT NOT NULL,
    platform TEXT NOT NULL,
    device_fingerprint_hash TEXT,
    status TEXT NOT NULL,
    paired_at TEXT,
    last_seen_at TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE ondova_pairing_sessions (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    status TEXT NOT NULL,
    setup_code TEXT NOT NULL DEFAULT '',
    token TEXT NOT NULL DEFAULT '',
    token_hash TEXT NOT NULL,
    nonce TEXT NOT NULL DEFAULT '',
    nonce_hash TEXT NOT NULL,
    server_url TEXT NOT NULL,
    localhost_url TEXT NOT NULL,
    emulator_url TEXT NOT NULL,
    lan_urls_json TEXT NOT NULL DEFAULT '[]',
    routes_json TEXT NOT NULL DEFAULT '{}',
    expires_at TEXT NOT NULL,
    paired_device_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_sync_domains (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    label TEXT NOT NULL,
    direction TEXT NOT NULL,
    status TEXT NOT NULL,
    description TEXT NOT NULL
);

CREATE TABLE ondova_sync_cursors (
    owner_account_ref TEXT NOT NULL,
    domain_id TEXT NOT NULL,
    cursor TEXT,
    item_count INTEGER NOT NULL DEFAULT 0,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_imported_agents (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    slug TEXT NOT NULL,
    name TEXT NOT NULL,
    runtime TEXT NOT NULL,
    role TEXT NOT NULL,
    profile_json TEXT NOT NULL DEFAULT '{}',
    context_md TEXT NOT NULL DEFAULT '',
    personality_md TEXT NOT NULL DEFAULT '',
    runtime_json TEXT NOT NULL DEFAULT '{}',
    receipts_json TEXT NOT NULL DEFAULT '[]',
    source_device_id TEXT,
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_talix_node_summary (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    summary_md TEXT NOT NULL DEFAULT '',
    detailed_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_talix_node_events (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    event_type TEXT NOT NULL,
    title TEXT NOT NULL,
    body_md TEXT NOT NULL DEFAULT '',
    metadata_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE ondova_talix_node_nodes (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    label TEXT NOT NULL,
    kind TEXT NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_talix_node_edges (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    source_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    relation TEXT NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_export_receipts (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    export_root TEXT NOT NULL,
    file_count INTEGER NOT NULL,
    agent_count INTEGER NOT NULL,
    memory_event_count INTEGER NOT NULL,
    redaction_policy TEXT NOT NULL,
    manifest_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);

CREATE TABLE ondova_pairing_bootstraps (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'consumed', 'expired', 'revoked')),
    setup_code_hash TEXT NOT NULL,
    server_url TEXT NOT NULL,
    transports_json TEXT NOT NULL,
    routes_json TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    consume_id TEXT,
    paired_device_id TEXT,
    consumed_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_trusted_devices (
    owner_account_ref TEXT NOT NULL,
    trust_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    product TEXT NOT NULL,
    kind TEXT NOT NULL,
    platform TEXT NOT NULL,
    public_key_algorithm TEXT NOT NULL,
    public_key_id TEXT NOT NULL,
    public_key_value TEXT NOT NULL,
    public_key_thumbprint TEXT NOT NULL,
    runtime_id TEXT NOT NULL,
    runtime_kind TEXT NOT NULL,
    runtime_version TEXT NOT NULL,
    runtime_agent_ids_json TEXT NOT NULL,
    scopes_json TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('trusted', 'revoked')),
    trust_revision INTEGER NOT NULL,
    trusted_at TEXT NOT NULL,
    trusted_by_device_id TEXT NOT NULL,
    last_seen_at TEXT,
    revoked_at TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE ondova_device_sessions (
    owner_account_ref TEXT NOT NULL,
    session_id TEXT NOT NULL,
    trust_id TEXT NOT NULL,
    device_binding_key_id TEXT NOT NULL,
    scopes_json TEXT NOT NULL,
    issued_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    last_seen_at TEXT,
    revoked_at TEXT,
    FOREIGN KEY (owner_account_ref, trust_id) REFERENCES ondova_trusted_devices(owner_account_ref, trust_id)
);

CREATE TABLE ondova_session_requests (
    owner_account_ref TEXT NOT NULL,
    session_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    accepted_at TEXT NOT NULL,
    FOREIGN KEY (owner_account_ref, session_id) REFERENCES ondova_device_sessions(owner_account_ref, session_id)
);

CREATE TABLE ondova_continuity_ledger (
    owner_account_ref TEXT NOT NULL,
    event_id TEXT NOT NULL,
    source_device_id TEXT NOT NULL,
    source_runtime_id TEXT NOT NULL,
    origin_product TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    stream_sequence INTEGER NOT NULL,
    hlc_wall_time TEXT NOT NULL,
    hlc_counter INTEGER NOT NULL,
    hlc_node_id TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    operation TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL,
    correlation_id TEXT NOT NULL,
    causation_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    previous_event_hash TEXT,
    signature_algorithm TEXT NOT NULL,
    signature_key_id TEXT NOT NULL,
    signature_value TEXT NOT NULL,
    envelope_json TEXT NOT NULL,
    received_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_conversation_stream_bindings (
    owner_account_ref TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    source_event_id TEXT NOT NULL,
    source_event_content_hash TEXT NOT NULL,
    source_entity_id TEXT NOT NULL,
    verified_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_idempotency (
    owner_account_ref TEXT NOT NULL,
    trusted_device_id TEXT NOT NULL,
    idempotency_key TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    receipt_json TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_cursors (
    owner_account_ref TEXT NOT NULL,
    device_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    last_sequence INTEGER NOT NULL DEFAULT 0,
    last_event_id TEXT,
    last_hlc_wall_time TEXT,
    last_hlc_counter INTEGER,
    last_hlc_node_id TEXT,
    opaque TEXT,
    acknowledged_at TEXT,
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_gaps (
    owner_account_ref TEXT NOT NULL,
    gap_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    expected_sequence INTEGER NOT NULL,
    observed_sequence INTEGER NOT NULL,
    missing_from INTEGER NOT NULL,
    missing_through INTEGER NOT NULL,
    status TEXT NOT NULL,
    requested_at TEXT NOT NULL,
    repaired_at TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE ondova_continuity_blob_manifests (
    owner_account_ref TEXT NOT NULL,
    blob_id TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    byte_length INTEGER NOT NULL,
    chunk_count INTEGER NOT NULL,
    file_name TEXT,
    media_type TEXT,
    encryption_json TEXT,
    manifest_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_conflicts (
    owner_account_ref TEXT NOT NULL,
    conflict_id TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    revision INTEGER NOT NULL,
    candidate_event_ids_json TEXT NOT NULL,
    winner_event_id TEXT,
    rule TEXT NOT NULL,
    retained INTEGER NOT NULL DEFAULT 1,
    detail_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_receipts (
    owner_account_ref TEXT NOT NULL,
    receipt_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    status TEXT NOT NULL,
    receipt_json TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_entities (
    owner_account_ref TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    event_id TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL,
    hlc_wall_time TEXT NOT NULL,
    hlc_counter INTEGER NOT NULL,
    origin_device_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_contacts_agents (
    owner_account_ref TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    contact_id TEXT,
    agent_id TEXT,
    display_name TEXT,
    runtime_id TEXT,
    profile_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_conversations (
    owner_account_ref TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    status TEXT,
    metadata_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_conversation_participants (
    owner_account_ref TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    participant_id TEXT NOT NULL,
    participant_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL DEFAULT 1,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_messages (
    owner_account_ref TEXT NOT NULL,
    message_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    request_id TEXT,
    reply_to_message_id TEXT,
    sender_agent_id TEXT,
    sender_device_id TEXT,
    role TEXT,
    text TEXT,
    format TEXT,
    attachment_ids_json TEXT NOT NULL DEFAULT '[]',
    status TEXT,
    stream_sequence INTEGER NOT NULL,
    occurred_at TEXT NOT NULL,
    metadata_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_rich_message_blocks (
    owner_account_ref TEXT NOT NULL,
    card_id TEXT NOT NULL,
    conversation_id TEXT,
    message_id TEXT,
    title TEXT,
    body TEXT,
    block_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_tool_cards (
    owner_account_ref TEXT NOT NULL,
    card_id TEXT NOT NULL,
    conversation_id TEXT,
    message_id TEXT,
    receipt_id TEXT,
    tool_name TEXT,
    tool_state TEXT,
    card_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_active_thinking_cards (
    owner_account_ref TEXT NOT NULL,
    card_id TEXT NOT NULL,
    conversation_id TEXT,
    message_id TEXT,
    thinking_state TEXT,
    progress INTEGER,
    card_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_attachments (
    owner_account_ref TEXT NOT NULL,
    attachment_id TEXT NOT NULL,
    parent_id TEXT,
    blob_id TEXT,
    title TEXT,
    file_name TEXT,
    media_type TEXT,
    status TEXT,
    metadata_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_receipt_projection (
    owner_account_ref TEXT NOT NULL,
    receipt_id TEXT NOT NULL,
    operation_id TEXT,
    status TEXT,
    summary TEXT,
    redacted INTEGER NOT NULL DEFAULT 1,
    artifact_ids_json TEXT NOT NULL DEFAULT '[]',
    metadata_json TEXT NOT NULL,
    protected_json TEXT,
    source_entity_id TEXT,
    origin_device_id TEXT,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

CREATE TABLE ondova_continuity_served_cursors (
    owner_account_ref TEXT NOT NULL,
    device_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    cursor_json TEXT NOT NULL,
    event_ids_json TEXT NOT NULL,
    served_through_sequence INTEGER NOT NULL,
    served_at TEXT NOT NULL
);

CREATE UNIQUE INDEX ux_sync_state_owner_1 ON ondova_sync_state (owner_account_ref, id);
CREATE UNIQUE INDEX ux_devices_owner_1 ON ondova_devices (owner_account_ref, id);
CREATE UNIQUE INDEX ux_pairing_sessions_owner_1 ON ondova_pairing_sessions (owner_account_ref, id);
CREATE UNIQUE INDEX ux_sync_domains_owner_1 ON ondova_sync_domains (owner_account_ref, id);
CREATE UNIQUE INDEX ux_sync_cursors_owner_1 ON ondova_sync_cursors (owner_account_ref, domain_id);
CREATE UNIQUE INDEX ux_imported_agents_owner_1 ON ondova_imported_agents (owner_account_ref, id);
CREATE UNIQUE INDEX ux_talix_node_summary_owner_1 ON ondova_talix_node_summary (owner_account_ref, id);
CREATE UNIQUE INDEX ux_talix_node_events_owner_1 ON ondova_talix_node_events (owner_account_ref, id);
CREATE UNIQUE INDEX ux_talix_node_nodes_owner_1 ON ondova_talix_node_nodes (owner_account_ref, id);
CREATE UNIQUE INDEX ux_talix_node_edges_owner_1 ON ondova_talix_node_edges (owner_account_ref, id);
CREATE UNIQUE INDEX ux_export_receipts_owner_1 ON ondova_export_receipts (owner_account_ref, id);
CREATE UNIQUE INDEX ux_pairing_bootstraps_owner_1 ON ondova_pairing_bootstraps (owner_account_ref, id);
CREATE UNIQUE INDEX ux_pairing_bootstraps_owner_2 ON ondova_pairing_bootstraps (owner_account_ref, setup_code_hash);
CREATE UNIQUE INDEX ux_pairing_bootstraps_owner_3 ON ondova_pairing_bootstraps (owner_account_ref, consume_id)
    WHERE consume_id IS NOT NULL;
CREATE INDEX idx_pairing_bootstraps_owner_status_expiry
    ON ondova_pairing_bootstraps (owner_account_ref, status, expires_at);
CREATE UNIQUE INDEX ux_trusted_devices_owner_1 ON ondova_trusted_devices (owner_account_ref, trust_id);
CREATE UNIQUE INDEX ux_trusted_devices_owner_2 ON ondova_trusted_devices (owner_account_ref, device_id);
CREATE UNIQUE INDEX ux_trusted_devices_owner_3 ON ondova_trusted_devices (owner_account_ref, public_key_id);
CREATE UNIQUE INDEX ux_trusted_devices_owner_4 ON ondova_trusted_devices (owner_account_ref, public_key_thumbprint);
CREATE INDEX idx_trusted_devices_owner_state ON ondova_trusted_devices (owner_account_ref, state);
CREATE UNIQUE INDEX ux_device_sessions_owner_1 ON ondova_device_sessions (owner_account_ref, session_id);
CREATE INDEX idx_device_sessions_owner_trust ON ondova_device_sessions (owner_account_ref, trust_id, revoked_at);
CREATE UNIQUE INDEX ux_session_requests_owner_1
    ON ondova_session_requests (owner_account_ref, session_id, request_id);
CREATE INDEX idx_session_requests_owner_session_accepted
    ON ondova_session_requests (owner_account_ref, session_id, accepted_at);
CREATE UNIQUE INDEX ux_continuity_ledger_owner_1 ON ondova_continuity_ledger (owner_account_ref, event_id);
CREATE UNIQUE INDEX ux_continuity_ledger_owner_2
    ON ondova_continuity_ledger (owner_account_ref, stream_id, stream_sequence);
CREATE INDEX idx_continuity_ledger_owner_stream_sequence
    ON ondova_continuity_ledger (owner_account_ref, stream_id, stream_sequence);
CREATE INDEX idx_continuity_ledger_owner_entity ON ondova_continuity_ledger (owner_account_ref, entity_id, revision);
CREATE UNIQUE INDEX ux_continuity_conversation_stream_binding_owner_1
    ON ondova_continuity_conversation_stream_bindings (owner_account_ref, conversation_id, stream_id);
CREATE UNIQUE INDEX ux_continuity_conversation_stream_binding_owner_2
    ON ondova_continuity_conversation_stream_bindings (owner_account_ref, source_event_id);
CREATE UNIQUE INDEX ux_continuity_idempotency_owner_1
    ON ondova_continuity_idempotency (owner_account_ref, trusted_device_id, idempotency_key);
CREATE UNIQUE INDEX ux_continuity_cursors_owner_1 ON ondova_continuity_cursors (owner_account_ref, device_id, stream_id);
CREATE UNIQUE INDEX ux_continuity_gaps_owner_1 ON ondova_continuity_gaps (owner_account_ref, gap_id);
CREATE UNIQUE INDEX ux_continuity_gaps_owner_2
    ON ondova_continuity_gaps (owner_account_ref, device_id, stream_id, missing_from, missing_through);
CREATE INDEX idx_continuity_gaps_owner_status ON ondova_continuity_gaps (owner_account_ref, status, stream_id);
CREATE UNIQUE INDEX ux_continuity_blob_manifests_owner_1 ON ondova_continuity_blob_manifests (owner_account_ref, blob_id);
CREATE UNIQUE INDEX ux_continuity_conflicts_owner_1 ON ondova_continuity_conflicts (owner_account_ref, conflict_id);
CREATE INDEX idx_continuity_conflicts_owner_entity
    ON ondova_continuity_conflicts (owner_account_ref, entity_id, revision);
CREATE UNIQUE INDEX ux_continuity_receipts_owner_1 ON ondova_continuity_receipts (owner_account_ref, receipt_id);
CREATE UNIQUE INDEX ux_continuity_entities_owner_1 ON ondova_continuity_entities (owner_account_ref, entity_id);
CREATE UNIQUE INDEX ux_continuity_contacts_agents_owner_1
    ON ondova_continuity_contacts_agents (owner_account_ref, entity_id);
CREATE UNIQUE INDEX ux_continuity_conversations_owner_1
    ON ondova_continuity_conversations (owner_account_ref, conversation_id);
CREATE UNIQUE INDEX ux_continuity_conversation_participants_owner_1
    ON ondova_continuity_conversation_participants (owner_account_ref, conversation_id, participant_id);
CREATE UNIQUE INDEX ux_continuity_messages_owner_1 ON ondova_continuity_messages (owner_account_ref, message_id);
CREATE INDEX idx_continuity_messages_owner_conversation_order
    ON ondova_continuity_messages (owner_account_ref, conversation_id, tombstone, stream_sequence, occurred_at, message_id);
CREATE UNIQUE INDEX ux_continuity_rich_message_blocks_owner_1
    ON ondova_continuity_rich_message_blocks (owner_account_ref, card_id);
CREATE UNIQUE INDEX ux_continuity_tool_cards_owner_1 ON ondova_continuity_tool_cards (owner_account_ref, card_id);
CREATE UNIQUE INDEX ux_continuity_active_thinking_cards_owner_1
    ON ondova_continuity_active_thinking_cards (owner_account_ref, card_id);
CREATE UNIQUE INDEX ux_continuity_attachments_owner_1
    ON ondova_continuity_attachments (owner_account_ref, attachment_id);
CREATE UNIQUE INDEX ux_continuity_receipt_projection_owner_1
    ON ondova_continuity_receipt_projection (owner_account_ref, receipt_id);
CREATE INDEX idx_continuity_served_cursors_owner_served_at
    ON ondova_continuity_served_cursors (owner_account_ref, served_at);
CREATE UNIQUE INDEX ux_continuity_served_cursors_owner_1
    ON ondova_continuity_served_cursors (owner_account_ref, device_id, stream_id);
)sql";

}  // namespace talix::ondova::migrations::schema
