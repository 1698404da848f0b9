// SQL and ensure-column steps of continuity schema versions 9 to 22: the
// state row of the account-bound reseal, the avatar store, the ledger
// archive, the peer diagnostics columns, the phone-originated Velmarr turns,
// the agent export scope, message dispatch, profile preferences and the
// phone-run runtime agents. Included only by schema.cpp. Released text: never
// edit a byte (the ledger checksums it).
#pragma once

#include <array>
#include <string_view>

#include "ondova/migrations/migration.h"

namespace talix::ondova::migrations::schema {

inline constexpr std::string_view SQL_V9 = R"sql(
CREATE TABLE IF NOT EXISTS ondova_account_crypto_binding_state (
    id TEXT PRIMARY KEY CHECK (id = 'default'),
    migration_version INTEGER NOT NULL CHECK (migration_version = 9),
    phase TEXT NOT NULL CHECK (phase = 'complete'),
    resealed_field_count INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);
)sql";

inline constexpr std::string_view SQL_V10 = R"sql(
-- Registered by the phone-link migration owner as immutable version 10.
-- Avatar images are pushed by paired phones over the trusted continuity
-- channel and are content-addressed: a ref is "avatar." followed by the first
-- 12 hexadecimal digits of the image's SHA-256, so identical images are stored
-- once across conversations and contacts.
CREATE TABLE IF NOT EXISTS ondova_continuity_avatar_assets (
    ref TEXT PRIMARY KEY,
    content_type TEXT NOT NULL DEFAULT 'image/jpeg',
    byte_length INTEGER NOT NULL,
    bytes BLOB NOT NULL,
    updated_at TEXT NOT NULL
);
)sql";

inline constexpr std::string_view SQL_V11 = R"sql(
-- Registered by the phone-link migration owner as immutable version 11.
-- Content addresses may recur across accounts, but the bytes belong to the
-- account that accepted the authenticated upload.
CREATE TABLE ondova_continuity_avatar_assets_v11 (
    owner_account_ref TEXT NOT NULL,
    ref TEXT NOT NULL,
    content_type TEXT NOT NULL DEFAULT 'image/jpeg',
    byte_length INTEGER NOT NULL,
    bytes BLOB NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, ref)
);

INSERT INTO ondova_continuity_avatar_assets_v11 (owner_account_ref, ref, content_type, byte_length, bytes, updated_at)
SELECT authority.active_account_ref, avatar.ref, avatar.content_type, avatar.byte_length, avatar.bytes, avatar.updated_at
FROM ondova_continuity_avatar_assets avatar
JOIN ondova_account_authority authority
  ON authority.id = 'default'
 AND authority.transition_state = 'active'
 AND authority.active_account_ref IS NOT NULL;

DROP TABLE ondova_continuity_avatar_assets;
ALTER TABLE ondova_continuity_avatar_assets_v11 RENAME TO ondova_continuity_avatar_assets;
)sql";

inline constexpr std::string_view SQL_V12 = R"sql(
-- The peer callback capability is absent by default; the runner adds the
-- nullable column conditionally.
SELECT 1;
)sql";

inline constexpr std::array<EnsureColumn, 1> ENSURE_V12 = {{
    {"ondova_sync_state", "peer_callback_url", "ALTER TABLE ondova_sync_state ADD COLUMN peer_callback_url TEXT"},
}};

inline constexpr std::string_view SQL_V13 = R"sql(
-- Registered by the phone-link migration owner as immutable version 13.
CREATE TABLE IF NOT EXISTS ondova_continuity_ledger_archive (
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
    received_at TEXT NOT NULL,
    archived_at TEXT NOT NULL,
    archive_reason TEXT NOT NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS ux_continuity_ledger_archive_owner_event
    ON ondova_continuity_ledger_archive (owner_account_ref, event_id, archived_at);
CREATE INDEX IF NOT EXISTS idx_continuity_ledger_archive_owner_stream
    ON ondova_continuity_ledger_archive (owner_account_ref, stream_id, stream_sequence, archived_at);
)sql";

inline constexpr std::string_view SQL_V14 = R"sql(
-- Peer diagnostics are nullable and absent by default; the runner adds the
-- columns conditionally.
SELECT 1;
)sql";

inline constexpr std::array<EnsureColumn, 3> ENSURE_V14 = {{
    {"ondova_sync_state", "last_peer_error_code",
     "ALTER TABLE ondova_sync_state ADD COLUMN last_peer_error_code TEXT"},
    {"ondova_sync_state", "last_peer_error_message",
     "ALTER TABLE ondova_sync_state ADD COLUMN last_peer_error_message TEXT"},
    {"ondova_sync_state", "last_peer_error_at", "ALTER TABLE ondova_sync_state ADD COLUMN last_peer_error_at TEXT"},
}};

inline constexpr std::string_view SQL_V15 = R"sql(
CREATE TABLE IF NOT EXISTS velmarr_thread_bindings (
    owner_account_ref TEXT NOT NULL,
    binding_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    talix_session_id TEXT,
    talix_runtime_id TEXT,
    title TEXT NOT NULL,
    origin TEXT NOT NULL,
    bound_at TEXT,
    source_event_id TEXT,
    source_content_hash TEXT,
    source_device_id TEXT,
    trusted_session_id TEXT,
    trust_id TEXT,
    trust_revision INTEGER,
    account_generation INTEGER NOT NULL,
    revision INTEGER NOT NULL,
    archived INTEGER NOT NULL DEFAULT 0 CHECK (archived IN (0, 1)),
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, binding_id),
    UNIQUE (owner_account_ref, conversation_id),
    UNIQUE (owner_account_ref, talix_session_id)
);

CREATE TABLE IF NOT EXISTS velmarr_activations (
    owner_account_ref TEXT NOT NULL,
    activation_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    request_event_id TEXT NOT NULL,
    receipt_event_id TEXT,
    receipt_id TEXT,
    canonical_content_hash TEXT NOT NULL,
    source_event_content_hash TEXT NOT NULL,
    source_device_id TEXT NOT NULL,
    trusted_session_id TEXT NOT NULL,
    trust_id TEXT NOT NULL,
    trust_revision INTEGER NOT NULL,
    account_generation INTEGER NOT NULL,
    native_watermark_sequence INTEGER NOT NULL,
    zurirorer_watermark_sequence INTEGER NOT NULL,
    selected_receipt_refs_json TEXT NOT NULL,
    redaction_count INTEGER NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('requested', 'accepted', 'duplicate', 'noop', 'rejected')),
    requested_at TEXT NOT NULL,
    receipted_at TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, activation_id),
    UNIQUE (owner_account_ref, request_event_id),
    UNIQUE (owner_account_ref, receipt_event_id),
    UNIQUE (owner_account_ref, receipt_id)
);

CREATE INDEX IF NOT EXISTS idx_velmarr_activations_current
    ON velmarr_activations (owner_account_ref, conversation_id, account_generation DESC);

CREATE TABLE IF NOT EXISTS velmarr_remote_turns (
    owner_account_ref TEXT NOT NULL,
    request_id TEXT NOT NULL,
    request_event_id TEXT NOT NULL,
    request_content_hash TEXT NOT NULL,
    request_revision INTEGER NOT NULL,
    conversation_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    talix_session_id TEXT NOT NULL,
    activation_id TEXT NOT NULL,
    lifecycle_id TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'blocked', 'failed', 'completed', 'cancelled', 'interrupted_by_restart', 'voided_by_revocation')),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    runtime_id TEXT,
    model_id TEXT,
    terminal_receipt_id TEXT,
    final_message_id TEXT,
    error_summary TEXT,
    protected_request_json TEXT NOT NULL,
    source_device_id TEXT NOT NULL,
    trusted_session_id TEXT NOT NULL,
    trust_id TEXT NOT NULL,
    trust_revision INTEGER NOT NULL,
    account_generation INTEGER NOT NULL,
    queued_at TEXT NOT NULL,
    started_at TEXT,
    terminal_at TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, request_id),
    UNIQUE (owner_account_ref, request_event_id),
    UNIQUE (owner_account_ref, lifecycle_id),
    FOREIGN KEY (owner_account_ref, activation_id) REFERENCES velmarr_activations(owner_account_ref, activation_id)
);

CREATE INDEX IF NOT EXISTS idx_velmarr_remote_turns_state
    ON velmarr_remote_turns (owner_account_ref, state, queued_at);
)sql";

inline constexpr std::string_view SQL_V16 = R"sql(
ALTER TABLE velmarr_remote_turns ADD COLUMN protected_terminal_json TEXT;
ALTER TABLE velmarr_activations ADD COLUMN protected_identity_json TEXT;
ALTER TABLE velmarr_activations ADD COLUMN request_revision INTEGER NOT NULL DEFAULT 1;

CREATE INDEX IF NOT EXISTS idx_velmarr_remote_turns_terminal_export
    ON velmarr_remote_turns (owner_account_ref, state, terminal_at)
    WHERE protected_terminal_json IS NOT NULL AND final_message_id IS NULL;
)sql";

inline constexpr std::string_view SQL_V17 = R"sql(
ALTER TABLE velmarr_remote_turns RENAME TO velmarr_remote_turns_legacy_v17;

CREATE TABLE velmarr_remote_turns (
    owner_account_ref TEXT NOT NULL,
    request_id TEXT NOT NULL,
    request_event_id TEXT NOT NULL,
    request_content_hash TEXT NOT NULL,
    request_revision INTEGER NOT NULL,
    conversation_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    talix_session_id TEXT NOT NULL,
    activation_id TEXT NOT NULL,
    lifecycle_id TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'cancellation_pending', 'blocked', 'failed', 'completed', 'cancelled', 'interrupted_by_restart', 'voided_by_revocation')),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    runtime_id TEXT,
    model_id TEXT,
    terminal_receipt_id TEXT,
    final_message_id TEXT,
    error_summary TEXT,
    protected_request_json TEXT NOT NULL,
    source_device_id TEXT NOT NULL,
    trusted_session_id TEXT NOT NULL,
    trust_id TEXT NOT NULL,
    trust_revision INTEGER NOT NULL,
    account_generation INTEGER NOT NULL,
    queued_at TEXT NOT NULL,
    started_at TEXT,
    terminal_at TEXT,
    updated_at TEXT NOT NULL,
    protected_terminal_json TEXT,
    PRIMARY KEY (owner_account_ref, request_id),
    UNIQUE (owner_account_ref, request_event_id),
    UNIQUE (owner_account_ref, lifecycle_id),
    FOREIGN KEY (owner_account_ref, activation_id) REFERENCES velmarr_activations(owner_account_ref, activation_id)
);

INSERT INTO velmarr_remote_turns (
    owner_account_ref, request_id, request_event_id, request_content_hash, request_revision, conversation_id,
    message_id, talix_session_id, activation_id, lifecycle_id, state, attempt_count, runtime_id, model_id,
    terminal_receipt_id, final_message_id, error_summary, protected_request_json, source_device_id,
    trusted_session_id, trust_id, trust_revision, account_generation, queued_at, started_at, terminal_at,
    updated_at, protected_terminal_json)
SELECT
    owner_account_ref, request_id, request_event_id, request_content_hash, request_revision, conversation_id,
    message_id, talix_session_id, activation_id, lifecycle_id, state, attempt_count, runtime_id, model_id,
    terminal_receipt_id, final_message_id, error_summary, protected_request_json, source_device_id,
    trusted_session_id, trust_id, trust_revision, account_generation, queued_at, started_at, terminal_at,
    updated_at, protected_terminal_json
FROM velmarr_remote_turns_legacy_v17;

DROP TABLE velmarr_remote_turns_legacy_v17;

CREATE INDEX idx_velmarr_remote_turns_state
    ON velmarr_remote_turns (owner_account_ref, state, queued_at);
CREATE INDEX idx_velmarr_remote_turns_terminal_export
    ON velmarr_remote_turns (owner_account_ref, state, terminal_at)
    WHERE protected_terminal_json IS NOT NULL AND final_message_id IS NULL;
)sql";

inline constexpr std::string_view SQL_V18 = "";

inline constexpr std::array<EnsureColumn, 1> ENSURE_V18 = {{
    {"ondova_sync_state", "last_peer_error_device_id",
     "ALTER TABLE ondova_sync_state ADD COLUMN last_peer_error_device_id TEXT"},
}};

inline constexpr std::string_view SQL_V19 = R"sql(
CREATE TABLE IF NOT EXISTS ondova_agent_export_scope (
    owner_account_ref TEXT NOT NULL,
    id TEXT NOT NULL DEFAULT 'default',
    included_agent_ids_json TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, id)
);
)sql";

inline constexpr std::string_view SQL_V20 = R"sql(
CREATE TABLE ondova_message_dispatch (
    owner_account_ref TEXT NOT NULL,
    request_id TEXT NOT NULL,
    message_event_id TEXT NOT NULL,
    target_agent_id TEXT NOT NULL,
    owner_device_id TEXT,
    session_id TEXT,
    runtime_id TEXT,
    model_id TEXT,
    state TEXT NOT NULL CHECK(state IN ('pending','assigned','accepted','completed','failed','blocked')),
    detail TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY(owner_account_ref, request_id),
    UNIQUE(owner_account_ref, message_event_id)
);
)sql";

inline constexpr std::string_view SQL_V21 = R"sql(
CREATE TABLE IF NOT EXISTS ondova_profile_preference_events (
    owner_account_ref TEXT NOT NULL,
    record_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    revision INTEGER NOT NULL CHECK(revision > 0),
    origin_device_id TEXT NOT NULL,
    profile_json TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    received_at TEXT NOT NULL,
    source_request_id TEXT NOT NULL,
    PRIMARY KEY(owner_account_ref, record_id)
);

CREATE INDEX IF NOT EXISTS ondova_profile_preference_agents
    ON ondova_profile_preference_events (owner_account_ref, agent_id, revision);

CREATE TABLE IF NOT EXISTS ondova_profile_preference_winners (
    owner_account_ref TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    record_id TEXT NOT NULL,
    PRIMARY KEY(owner_account_ref, agent_id)
);

CREATE TABLE IF NOT EXISTS ondova_profile_preference_peer_receipts (
    owner_account_ref TEXT NOT NULL,
    device_id TEXT NOT NULL,
    record_id TEXT NOT NULL,
    acknowledged_at TEXT NOT NULL,
    PRIMARY KEY(owner_account_ref, device_id, record_id)
);
)sql";

inline constexpr std::string_view SQL_V22 = R"sql(
-- talix.runtime-agents.v1: runtime agents run from the phone over the existing
-- continuity trust. Every row is owned by exactly one account, and every read
-- or write filters on it.
CREATE TABLE runtime_agent_settings (
    owner_account_ref TEXT NOT NULL PRIMARY KEY,
    phone_agents_enabled INTEGER NOT NULL DEFAULT 1 CHECK (phone_agents_enabled IN (0, 1)),
    updated_at TEXT NOT NULL
);

CREATE TABLE runtime_agent_connections (
    owner_account_ref TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    runtime_id TEXT NOT NULL CHECK (runtime_id IN ('claude', 'codex', 'grok')),
    client_connection_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    folder_name TEXT NOT NULL,
    working_directory TEXT,
    state TEXT NOT NULL CHECK (state IN ('connected', 'disconnected')),
    created_by_device_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    disconnected_at TEXT,
    PRIMARY KEY (owner_account_ref, agent_id)
);

CREATE TABLE runtime_agent_threads (
    owner_account_ref TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    native_session_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, agent_id, conversation_id)
);

CREATE TABLE runtime_agent_turns (
    owner_account_ref TEXT NOT NULL,
    turn_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    requesting_device_id TEXT NOT NULL,
    -- Held only until the runtime has the prompt; cleared once the turn starts.
    prompt_text TEXT NOT NULL DEFAULT '',
    state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'completed', 'failed', 'cancelled', 'execution_uncertain')),
    pgid INTEGER,
    final_text TEXT,
    summary_state TEXT,
    detail TEXT,
    created_at TEXT NOT NULL,
    started_at TEXT,
    terminal_at TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, turn_id)
);

CREATE INDEX runtime_agent_turns_by_state
    ON runtime_agent_turns (owner_account_ref, state, created_at);

CREATE TABLE runtime_agent_turn_events (
    owner_account_ref TEXT NOT NULL,
    turn_id TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    event_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, turn_id, sequence)
);
)sql";

}  // namespace talix::ondova::migrations::schema
