// SQL and ensure-column steps of continuity schema versions 1 to 7, the
// workspace-wide layout from before account scoping. Included only by
// schema.cpp. Released text: never edit a byte (the ledger checksums it).
#pragma once

#include <array>
#include <string_view>

#include "ondova/migrations/migration.h"

namespace talix::ondova::migrations::schema {

inline constexpr std::string_view SQL_V1 = R"sql(
CREATE TABLE IF NOT EXISTS ondova_sync_state (
    id TEXT PRIMARY KEY,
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

CREATE TABLE IF NOT EXISTS ondova_devices (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    platform TEXT NOT NULL,
    device_fingerprint_hash TEXT,
    status TEXT NOT NULL,
    paired_at TEXT,
    last_seen_at TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS ondova_pairing_sessions (
    id TEXT PRIMARY KEY,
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

CREATE TABLE IF NOT EXISTS ondova_sync_domains (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    direction TEXT NOT NULL,
    status TEXT NOT NULL,
    description TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ondova_sync_cursors (
    domain_id TEXT PRIMARY KEY,
    cursor TEXT,
    item_count INTEGER NOT NULL DEFAULT 0,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ondova_imported_agents (
    id TEXT PRIMARY KEY,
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

CREATE TABLE IF NOT EXISTS ondova_talix_node_summary (
    id TEXT PRIMARY KEY,
    summary_md TEXT NOT NULL DEFAULT '',
    detailed_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ondova_talix_node_events (
    id TEXT PRIMARY KEY,
    occurred_at TEXT NOT NULL,
    event_type TEXT NOT NULL,
    title TEXT NOT NULL,
    body_md TEXT NOT NULL DEFAULT '',
    metadata_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS ondova_talix_node_nodes (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    kind TEXT NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ondova_talix_node_edges (
    id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    relation TEXT NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ondova_export_receipts (
    id TEXT PRIMARY KEY,
    export_root TEXT NOT NULL,
    file_count INTEGER NOT NULL,
    agent_count INTEGER NOT NULL,
    memory_event_count INTEGER NOT NULL,
    redaction_policy TEXT NOT NULL,
    manifest_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);
)sql";

inline constexpr std::string_view SQL_V2 = R"sql(
-- Older databases can predate the pairing-session columns setup_code, token
-- and nonce; the runner adds them conditionally before recording this version.
SELECT 1;
)sql";

inline constexpr std::array<EnsureColumn, 3> ENSURE_V2 = {{
    {"ondova_pairing_sessions", "setup_code",
     "ALTER TABLE ondova_pairing_sessions ADD COLUMN setup_code TEXT NOT NULL DEFAULT ''"},
    {"ondova_pairing_sessions", "nonce", "ALTER TABLE ondova_pairing_sessions ADD COLUMN nonce TEXT NOT NULL DEFAULT ''"},
    {"ondova_pairing_sessions", "token", "ALTER TABLE ondova_pairing_sessions ADD COLUMN token TEXT NOT NULL DEFAULT ''"},
}};

inline constexpr std::string_view SQL_V3 = R"sql(
CREATE TABLE IF NOT EXISTS ondova_installation_identity (
    id TEXT PRIMARY KEY CHECK (id = 'default'),
    installation_id TEXT NOT NULL UNIQUE,
    device_id TEXT NOT NULL UNIQUE,
    runtime_id TEXT NOT NULL UNIQUE,
    service_id TEXT NOT NULL UNIQUE,
    public_key_algorithm TEXT NOT NULL,
    public_key_id TEXT NOT NULL UNIQUE,
    public_key_value TEXT NOT NULL,
    public_key_thumbprint TEXT NOT NULL UNIQUE,
    keyring_service TEXT NOT NULL,
    keyring_account TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ondova_pairing_bootstraps (
    id TEXT PRIMARY KEY,
    status TEXT NOT NULL CHECK (status IN ('pending', 'consumed', 'expired', 'revoked')),
    setup_code_hash TEXT NOT NULL UNIQUE,
    server_url TEXT NOT NULL,
    transports_json TEXT NOT NULL,
    routes_json TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    consume_id TEXT UNIQUE,
    paired_device_id TEXT,
    consumed_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_ondova_pairing_bootstraps_status_expiry
    ON ondova_pairing_bootstraps (status, expires_at);

CREATE TABLE IF NOT EXISTS ondova_trusted_devices (
    trust_id TEXT PRIMARY KEY,
    device_id TEXT NOT NULL UNIQUE,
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

CREATE INDEX IF NOT EXISTS idx_ondova_trusted_devices_state
    ON ondova_trusted_devices (state, last_seen_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_ondova_trusted_devices_public_key_id
    ON ondova_trusted_devices (public_key_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_ondova_trusted_devices_public_key_thumbprint
    ON ondova_trusted_devices (public_key_thumbprint);

CREATE TABLE IF NOT EXISTS ondova_device_sessions (
    session_id TEXT PRIMARY KEY,
    trust_id TEXT NOT NULL,
    device_binding_key_id TEXT NOT NULL,
    scopes_json TEXT NOT NULL,
    issued_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    last_seen_at TEXT,
    revoked_at TEXT,
    FOREIGN KEY (trust_id) REFERENCES ondova_trusted_devices(trust_id)
);

CREATE INDEX IF NOT EXISTS idx_ondova_device_sessions_trust
    ON ondova_device_sessions (trust_id, revoked_at, expires_at);

CREATE TABLE IF NOT EXISTS ondova_session_requests (
    session_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    accepted_at TEXT NOT NULL,
    PRIMARY KEY (session_id, request_id),
    FOREIGN KEY (session_id) REFERENCES ondova_device_sessions(session_id)
);

-- Sessions of the first pairing flow kept setup codes, bearer tokens and
-- nonces in plain text: expire every bootstrap still usable and erase the
-- recoverable secrets, keeping the rows and their paired-device links.
UPDATE ondova_pairing_sessions
SET status = CASE WHEN status IN ('ready_to_pair', 'pairing') THEN 'expired' ELSE status END,
    setup_code = '',
    token = '',
    nonce = '',
    updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
WHERE status IN ('ready_to_pair', 'pairing')
   OR setup_code <> ''
   OR token <> ''
   OR nonce <> '';
)sql";

inline constexpr std::string_view SQL_V4 = R"sql(
-- Registered by the phone-link migration owner as immutable version 4.
CREATE TABLE IF NOT EXISTS ondova_continuity_ledger (
    event_id TEXT PRIMARY KEY,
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
    received_at TEXT NOT NULL,
    UNIQUE(source_device_id, stream_id, stream_sequence)
);

CREATE INDEX IF NOT EXISTS idx_ondova_continuity_ledger_stream_sequence
    ON ondova_continuity_ledger (stream_id, stream_sequence, occurred_at, event_id);
CREATE INDEX IF NOT EXISTS idx_ondova_continuity_ledger_entity
    ON ondova_continuity_ledger (entity_id, revision, hlc_wall_time, hlc_counter, source_device_id, event_id);

CREATE TABLE IF NOT EXISTS ondova_continuity_idempotency (
    trusted_device_id TEXT NOT NULL,
    idempotency_key TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    receipt_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY(trusted_device_id, idempotency_key)
);

CREATE TABLE IF NOT EXISTS ondova_continuity_cursors (
    device_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    last_sequence INTEGER NOT NULL DEFAULT 0,
    last_event_id TEXT,
    last_hlc_wall_time TEXT,
    last_hlc_counter INTEGER,
    last_hlc_node_id TEXT,
    opaque TEXT,
    acknowledged_at TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY(device_id, stream_id)
);

CREATE TABLE IF NOT EXISTS ondova_continuity_gaps (
    gap_id TEXT PRIMARY KEY,
    device_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    expected_sequence INTEGER NOT NULL,
    observed_sequence INTEGER NOT NULL,
    missing_from INTEGER NOT NULL,
    missing_through INTEGER NOT NULL,
    status TEXT NOT NULL,
    requested_at TEXT NOT NULL,
    repaired_at TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    UNIQUE(device_id, stream_id, missing_from, missing_through)
);

CREATE INDEX IF NOT EXISTS idx_ondova_continuity_gaps_status
    ON ondova_continuity_gaps (device_id, stream_id, status, missing_from);

CREATE TABLE IF NOT EXISTS ondova_continuity_blob_manifests (
    blob_id TEXT PRIMARY KEY,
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

CREATE TABLE IF NOT EXISTS ondova_continuity_conflicts (
    conflict_id TEXT PRIMARY KEY,
    entity_id TEXT NOT NULL,
    revision INTEGER NOT NULL,
    candidate_event_ids_json TEXT NOT NULL,
    winner_event_id TEXT,
    rule TEXT NOT NULL,
    retained INTEGER NOT NULL DEFAULT 1,
    detail_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_ondova_continuity_conflicts_entity
    ON ondova_continuity_conflicts (entity_id, revision, created_at);

CREATE TABLE IF NOT EXISTS ondova_continuity_receipts (
    receipt_id TEXT PRIMARY KEY,
    request_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    status TEXT NOT NULL,
    receipt_json TEXT NOT NULL,
    created_at TEXT NOT NULL
);
)sql";

inline constexpr std::string_view SQL_V5 = R"sql(
-- Registered by the phone-link migration owner as immutable version 5.
CREATE TABLE IF NOT EXISTS ondova_continuity_entities (
    entity_id TEXT PRIMARY KEY,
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

CREATE TABLE IF NOT EXISTS ondova_continuity_contacts_agents (
    entity_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    contact_id TEXT,
    agent_id TEXT,
    display_name TEXT,
    runtime_id TEXT,
    profile_json TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ondova_continuity_conversations (
    conversation_id TEXT PRIMARY KEY,
    entity_id TEXT NOT NULL,
    status TEXT,
    metadata_json TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ondova_continuity_conversation_participants (
    conversation_id TEXT NOT NULL,
    participant_id TEXT NOT NULL,
    participant_json TEXT NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    PRIMARY KEY(conversation_id, participant_id)
);

CREATE TABLE IF NOT EXISTS ondova_continuity_messages (
    message_id TEXT PRIMARY KEY,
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
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_ondova_continuity_messages_conversation_order
    ON ondova_continuity_messages (conversation_id, tombstone, stream_sequence, occurred_at, message_id);

CREATE TABLE IF NOT EXISTS ondova_continuity_rich_message_blocks (
    card_id TEXT PRIMARY KEY,
    conversation_id TEXT,
    message_id TEXT,
    title TEXT,
    body TEXT,
    block_json TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ondova_continuity_tool_cards (
    card_id TEXT PRIMARY KEY,
    conversation_id TEXT,
    message_id TEXT,
    receipt_id TEXT,
    tool_name TEXT,
    tool_state TEXT,
    card_json TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ondova_continuity_active_thinking_cards (
    card_id TEXT PRIMARY KEY,
    conversation_id TEXT,
    message_id TEXT,
    thinking_state TEXT,
    progress INTEGER,
    card_json TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ondova_continuity_attachments (
    attachment_id TEXT PRIMARY KEY,
    parent_id TEXT,
    blob_id TEXT,
    title TEXT,
    file_name TEXT,
    media_type TEXT,
    status TEXT,
    metadata_json TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ondova_continuity_receipt_projection (
    receipt_id TEXT PRIMARY KEY,
    operation_id TEXT,
    status TEXT,
    summary TEXT,
    redacted INTEGER NOT NULL DEFAULT 1,
    artifact_ids_json TEXT NOT NULL DEFAULT '[]',
    metadata_json TEXT NOT NULL,
    revision INTEGER NOT NULL,
    tombstone INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
)sql";

inline constexpr std::string_view SQL_V6 = R"sql(
-- Registered by the phone-link migration owner as immutable version 6.
CREATE TABLE IF NOT EXISTS ondova_continuity_served_cursors (
    device_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    cursor_json TEXT NOT NULL,
    event_ids_json TEXT NOT NULL,
    served_through_sequence INTEGER NOT NULL,
    served_at TEXT NOT NULL,
    PRIMARY KEY(device_id, stream_id)
);

CREATE INDEX IF NOT EXISTS idx_ondova_continuity_served_cursors_served_at
    ON ondova_continuity_served_cursors (served_at);
)sql";

inline constexpr std::string_view SQL_V7 = R"sql(
-- Registered by the phone-link migration owner as immutable version 7.
CREATE TABLE IF NOT EXISTS ondova_continuity_crypto_keys (
    key_id TEXT PRIMARY KEY,
    keyring_service TEXT NOT NULL,
    keyring_account TEXT NOT NULL UNIQUE,
    algorithm TEXT NOT NULL CHECK (algorithm = 'AES-256-GCM'),
    status TEXT NOT NULL CHECK (status IN ('active', 'decrypt_only', 'retired')),
    created_at TEXT NOT NULL,
    retired_at TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_ondova_continuity_crypto_active_key
    ON ondova_continuity_crypto_keys (status)
    WHERE status = 'active';

CREATE TABLE IF NOT EXISTS ondova_continuity_crypto_migration_state (
    id TEXT PRIMARY KEY CHECK (id = 'default'),
    migration_version INTEGER NOT NULL CHECK (migration_version = 7),
    phase TEXT NOT NULL CHECK (phase IN ('schema_staged', 'backfilled', 'verified', 'sanitized', 'complete', 'repair_required')),
    active_key_id TEXT,
    diagnostic_code TEXT,
    protected_field_count INTEGER NOT NULL DEFAULT 0,
    plaintext_field_count INTEGER NOT NULL DEFAULT 0,
    verification_json TEXT NOT NULL DEFAULT '{}',
    recovery_json TEXT NOT NULL DEFAULT '{}',
    export_json TEXT NOT NULL DEFAULT '{}',
    started_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    completed_at TEXT
);
)sql";

// Three protection columns per projection table; the participants table,
// created without a revision, also gains one.
#define TALIX_PROTECTION_COLUMNS(table)                                                             \
    EnsureColumn{table, "protected_json", "ALTER TABLE " table " ADD COLUMN protected_json TEXT"},  \
        EnsureColumn{table, "source_entity_id", "ALTER TABLE " table " ADD COLUMN source_entity_id TEXT"}, \
        EnsureColumn{table, "origin_device_id", "ALTER TABLE " table " ADD COLUMN origin_device_id TEXT"}

inline constexpr std::array<EnsureColumn, 28> ENSURE_V7 = {
    TALIX_PROTECTION_COLUMNS("ondova_continuity_contacts_agents"),
    TALIX_PROTECTION_COLUMNS("ondova_continuity_conversations"),
    TALIX_PROTECTION_COLUMNS("ondova_continuity_conversation_participants"),
    EnsureColumn{"ondova_continuity_conversation_participants", "revision",
                 "ALTER TABLE ondova_continuity_conversation_participants ADD COLUMN revision INTEGER NOT NULL "
                 "DEFAULT 1"},
    TALIX_PROTECTION_COLUMNS("ondova_continuity_messages"),
    TALIX_PROTECTION_COLUMNS("ondova_continuity_rich_message_blocks"),
    TALIX_PROTECTION_COLUMNS("ondova_continuity_tool_cards"),
    TALIX_PROTECTION_COLUMNS("ondova_continuity_active_thinking_cards"),
    TALIX_PROTECTION_COLUMNS("ondova_continuity_attachments"),
    TALIX_PROTECTION_COLUMNS("ondova_continuity_receipt_projection"),
};

#undef TALIX_PROTECTION_COLUMNS

}  // namespace talix::ondova::migrations::schema
