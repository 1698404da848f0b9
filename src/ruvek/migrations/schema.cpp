#include "ruvek/migrations/schema.h"

namespace talix::ruvek::migrations {
namespace {

constexpr std::string_view V1 = R"SQL(
CREATE TABLE IF NOT EXISTS ruvek_identity (
  id TEXT PRIMARY KEY CHECK (id = 'ruvek'),
  display_name TEXT NOT NULL,
  avatar_uri TEXT,
  voice TEXT,
  personality TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ruvek_runtime_settings (
  id TEXT PRIMARY KEY CHECK (id = 'default'),
  model TEXT NOT NULL,
  max_context_messages INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ruvek_conversations (
  conversation_id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('open', 'closed')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ruvek_messages (
  message_id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES ruvek_conversations (conversation_id) ON DELETE CASCADE,
  run_id TEXT,
  request_id TEXT,
  role TEXT NOT NULL CHECK (role IN ('system', 'user', 'assistant', 'tool')),
  content TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('submitted', 'generating', 'completed', 'failed', 'cancelled')),
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ruvek_runs (
  run_id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES ruvek_conversations (conversation_id) ON DELETE CASCADE,
  requester_message_id TEXT NOT NULL REFERENCES ruvek_messages (message_id),
  attempt INTEGER NOT NULL,
  provider TEXT,
  model TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'cancelling', 'cancelled', 'requires_action', 'completed', 'failed')),
  cancellation_requested INTEGER NOT NULL DEFAULT 0,
  provider_response_id TEXT,
  error_code TEXT,
  error_message TEXT,
  started_at TEXT,
  finished_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ruvek_tool_permissions (
  tool_id TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL,
  approval_mode TEXT NOT NULL CHECK (approval_mode IN ('allow', 'ask', 'deny')),
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ruvek_tool_calls (
  tool_call_id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES ruvek_runs (run_id) ON DELETE CASCADE,
  provider_call_id TEXT,
  tool_id TEXT NOT NULL,
  arguments_json TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'blocked', 'completed', 'failed', 'cancelled')),
  output_json TEXT,
  error_message TEXT,
  requested_at TEXT NOT NULL,
  completed_at TEXT
);
CREATE TABLE IF NOT EXISTS ruvek_receipts (
  receipt_id TEXT PRIMARY KEY,
  run_id TEXT REFERENCES ruvek_runs (run_id) ON DELETE SET NULL,
  tool_call_id TEXT REFERENCES ruvek_tool_calls (tool_call_id) ON DELETE SET NULL,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  summary TEXT NOT NULL,
  proof_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ruvek_memory_documents (
  document_id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  scope TEXT NOT NULL CHECK (scope IN ('private', 'shared')),
  content TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  source_ref TEXT,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ruvek_messages_by_conversation ON ruvek_messages (conversation_id, created_at, message_id);
CREATE INDEX IF NOT EXISTS ruvek_messages_by_request ON ruvek_messages (request_id);
CREATE INDEX IF NOT EXISTS ruvek_runs_by_conversation ON ruvek_runs (conversation_id, created_at, run_id);
CREATE INDEX IF NOT EXISTS ruvek_tool_calls_by_run ON ruvek_tool_calls (run_id, requested_at, tool_call_id);
CREATE INDEX IF NOT EXISTS ruvek_receipts_by_run ON ruvek_receipts (run_id, created_at, receipt_id);
CREATE INDEX IF NOT EXISTS ruvek_memory_documents_by_scope ON ruvek_memory_documents (scope, updated_at, document_id);
INSERT OR IGNORE INTO ruvek_identity (id, display_name, avatar_uri, voice, personality, created_at, updated_at)
  VALUES ('ruvek', 'Ruvek', NULL, NULL, 'Direct, proof-first, local-control oriented.', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);
INSERT OR IGNORE INTO ruvek_runtime_settings (id, model, max_context_messages, updated_at)
  VALUES ('default', 'openai/gpt-4.1-mini', 24, CURRENT_TIMESTAMP);
INSERT OR IGNORE INTO ruvek_tool_permissions (tool_id, enabled, approval_mode, updated_at) VALUES
  ('memory.read', 1, 'allow', CURRENT_TIMESTAMP),
  ('dizido.dispatch', 1, 'ask', CURRENT_TIMESTAMP),
  ('openclaw.dispatch', 1, 'ask', CURRENT_TIMESTAMP),
  ('codex.dispatch', 1, 'ask', CURRENT_TIMESTAMP);
)SQL";

constexpr std::string_view V2 = R"SQL(
ALTER TABLE ruvek_identity ADD COLUMN presentation_ciphertext TEXT;
ALTER TABLE ruvek_conversations ADD COLUMN title_ciphertext TEXT;
ALTER TABLE ruvek_messages ADD COLUMN payload_ciphertext TEXT;
ALTER TABLE ruvek_runs ADD COLUMN allow_memory_read INTEGER NOT NULL DEFAULT 1;
ALTER TABLE ruvek_runs ADD COLUMN error_message_ciphertext TEXT;
ALTER TABLE ruvek_tool_calls ADD COLUMN payload_ciphertext TEXT;
ALTER TABLE ruvek_receipts ADD COLUMN payload_ciphertext TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS ruvek_messages_request_idempotency ON ruvek_messages (request_id)
  WHERE request_id IS NOT NULL;
DROP TABLE IF EXISTS ruvek_memory_documents;
)SQL";

constexpr std::string_view V3 = R"SQL(
ALTER TABLE ruvek_messages ADD COLUMN provider_order INTEGER;
ALTER TABLE ruvek_runs ADD COLUMN provider_method TEXT NOT NULL DEFAULT '';
ALTER TABLE ruvek_runs ADD COLUMN credential_ref TEXT;
ALTER TABLE ruvek_runs ADD COLUMN privacy_policy TEXT NOT NULL DEFAULT 'legacy.unsnapshotted.v1';
ALTER TABLE ruvek_runs ADD COLUMN history_cutoff_message_id TEXT NOT NULL DEFAULT '';
ALTER TABLE ruvek_runs ADD COLUMN retry_of_run_id TEXT REFERENCES ruvek_runs (run_id);
ALTER TABLE ruvek_legacy_memory_documents ADD COLUMN payload_ciphertext TEXT;
ALTER TABLE ruvek_legacy_memory_documents ADD COLUMN transfer_status TEXT NOT NULL DEFAULT 'pending';
ALTER TABLE ruvek_legacy_memory_documents ADD COLUMN transferred_memory_id TEXT;
ALTER TABLE ruvek_legacy_memory_documents ADD COLUMN transferred_at TEXT;
CREATE TABLE IF NOT EXISTS ruvek_request_id_reconciliations (
  original_request_id TEXT NOT NULL,
  canonical_message_id TEXT NOT NULL,
  duplicate_message_id TEXT PRIMARY KEY,
  reconciled_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ruvek_provider_history_repairs (
  tool_message_id TEXT PRIMARY KEY,
  assistant_message_id TEXT NOT NULL,
  provider_call_id TEXT NOT NULL,
  repaired_at TEXT NOT NULL
);
UPDATE ruvek_messages SET provider_order = rowid * 10 WHERE provider_order IS NULL;
UPDATE ruvek_runs SET history_cutoff_message_id = requester_message_id WHERE history_cutoff_message_id = '';
CREATE UNIQUE INDEX IF NOT EXISTS ruvek_messages_provider_order ON ruvek_messages (conversation_id, provider_order);
CREATE INDEX IF NOT EXISTS ruvek_legacy_memory_transfer_status ON ruvek_legacy_memory_documents (transfer_status, document_id);
)SQL";

constexpr std::string_view V4 = R"SQL(
CREATE TABLE IF NOT EXISTS ruvek_account_crypto_binding_state (
  id TEXT PRIMARY KEY CHECK (id = 'default'),
  migration_version INTEGER NOT NULL CHECK (migration_version = 4),
  phase TEXT NOT NULL CHECK (phase = 'complete'),
  resealed_field_count INTEGER NOT NULL,
  quarantined_row_count INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ruvek_account_quarantine (
  source_table TEXT NOT NULL,
  source_key TEXT NOT NULL,
  reason TEXT NOT NULL,
  quarantined_at TEXT NOT NULL,
  PRIMARY KEY (source_table, source_key)
);
CREATE TABLE IF NOT EXISTS ruvek_legacy_account_claims (
  claim_id TEXT PRIMARY KEY CHECK (claim_id = 'legacy-v4'),
  claimable_account_ref TEXT,
  claimed_account_ref TEXT,
  status TEXT NOT NULL CHECK (status IN ('pending', 'importing', 'complete', 'no_data', 'repair_required')),
  claimed_row_count INTEGER NOT NULL DEFAULT 0,
  quarantined_relationship_count INTEGER NOT NULL DEFAULT 0,
  receipt_hash TEXT,
  started_at TEXT,
  completed_at TEXT,
  updated_at TEXT NOT NULL
);
DROP INDEX IF EXISTS ruvek_messages_by_conversation;
DROP INDEX IF EXISTS ruvek_messages_by_request;
DROP INDEX IF EXISTS ruvek_messages_request_idempotency;
DROP INDEX IF EXISTS ruvek_messages_provider_order;
DROP INDEX IF EXISTS ruvek_runs_by_conversation;
DROP INDEX IF EXISTS ruvek_tool_calls_by_run;
DROP INDEX IF EXISTS ruvek_receipts_by_run;
DROP INDEX IF EXISTS ruvek_legacy_memory_transfer_status;
ALTER TABLE ruvek_identity RENAME TO ruvek_identity_legacy_v4;
ALTER TABLE ruvek_runtime_settings RENAME TO ruvek_runtime_settings_legacy_v4;
ALTER TABLE ruvek_tool_permissions RENAME TO ruvek_tool_permissions_legacy_v4;
ALTER TABLE ruvek_conversations RENAME TO ruvek_conversations_legacy_v4;
ALTER TABLE ruvek_messages RENAME TO ruvek_messages_legacy_v4;
ALTER TABLE ruvek_runs RENAME TO ruvek_runs_legacy_v4;
ALTER TABLE ruvek_tool_calls RENAME TO ruvek_tool_calls_legacy_v4;
ALTER TABLE ruvek_receipts RENAME TO ruvek_receipts_legacy_v4;
ALTER TABLE ruvek_legacy_memory_documents RENAME TO ruvek_legacy_memory_documents_legacy_v4;
ALTER TABLE ruvek_request_id_reconciliations RENAME TO ruvek_request_id_reconciliations_legacy_v4;
ALTER TABLE ruvek_provider_history_repairs RENAME TO ruvek_provider_history_repairs_legacy_v4;
CREATE TABLE ruvek_identity (
  owner_account_ref TEXT NOT NULL,
  id TEXT NOT NULL CHECK (id = 'ruvek'),
  display_name TEXT NOT NULL,
  avatar_uri TEXT,
  voice TEXT,
  personality TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  presentation_ciphertext TEXT,
  PRIMARY KEY (owner_account_ref, id)
);
CREATE TABLE ruvek_runtime_settings (
  owner_account_ref TEXT NOT NULL,
  id TEXT NOT NULL CHECK (id = 'default'),
  model TEXT NOT NULL,
  max_context_messages INTEGER NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, id)
);
CREATE TABLE ruvek_tool_permissions (
  owner_account_ref TEXT NOT NULL,
  tool_id TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  approval_mode TEXT NOT NULL CHECK (approval_mode IN ('allow', 'ask', 'deny')),
  updated_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, tool_id)
);
CREATE TABLE ruvek_conversations (
  owner_account_ref TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('open', 'closed')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  title_ciphertext TEXT,
  PRIMARY KEY (owner_account_ref, conversation_id)
);
CREATE TABLE ruvek_messages (
  owner_account_ref TEXT NOT NULL,
  message_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  run_id TEXT,
  request_id TEXT,
  role TEXT NOT NULL CHECK (role IN ('system', 'user', 'assistant', 'tool')),
  content TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('submitted', 'generating', 'completed', 'failed', 'cancelled')),
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  payload_ciphertext TEXT,
  provider_order INTEGER,
  PRIMARY KEY (owner_account_ref, message_id),
  FOREIGN KEY (owner_account_ref, conversation_id)
    REFERENCES ruvek_conversations (owner_account_ref, conversation_id) ON DELETE CASCADE,
  FOREIGN KEY (owner_account_ref, run_id) REFERENCES ruvek_runs (owner_account_ref, run_id)
);
CREATE TABLE ruvek_runs (
  owner_account_ref TEXT NOT NULL,
  run_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  requester_message_id TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  provider TEXT,
  model TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'cancelling', 'cancelled', 'requires_action', 'completed', 'failed')),
  cancellation_requested INTEGER NOT NULL DEFAULT 0,
  provider_response_id TEXT,
  error_code TEXT,
  error_message TEXT,
  started_at TEXT,
  finished_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  allow_memory_read INTEGER NOT NULL DEFAULT 1,
  error_message_ciphertext TEXT,
  provider_method TEXT NOT NULL DEFAULT '',
  credential_ref TEXT,
  privacy_policy TEXT NOT NULL DEFAULT 'legacy.unsnapshotted.v1',
  history_cutoff_message_id TEXT NOT NULL DEFAULT '',
  retry_of_run_id TEXT,
  PRIMARY KEY (owner_account_ref, run_id),
  FOREIGN KEY (owner_account_ref, conversation_id)
    REFERENCES ruvek_conversations (owner_account_ref, conversation_id) ON DELETE CASCADE,
  FOREIGN KEY (owner_account_ref, requester_message_id) REFERENCES ruvek_messages (owner_account_ref, message_id),
  FOREIGN KEY (owner_account_ref, history_cutoff_message_id) REFERENCES ruvek_messages (owner_account_ref, message_id),
  FOREIGN KEY (owner_account_ref, retry_of_run_id) REFERENCES ruvek_runs (owner_account_ref, run_id)
);
CREATE TABLE ruvek_tool_calls (
  owner_account_ref TEXT NOT NULL,
  tool_call_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  provider_call_id TEXT,
  tool_id TEXT NOT NULL,
  arguments_json TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'blocked', 'completed', 'failed', 'cancelled')),
  output_json TEXT,
  error_message TEXT,
  requested_at TEXT NOT NULL,
  completed_at TEXT,
  payload_ciphertext TEXT,
  PRIMARY KEY (owner_account_ref, tool_call_id),
  FOREIGN KEY (owner_account_ref, run_id) REFERENCES ruvek_runs (owner_account_ref, run_id) ON DELETE CASCADE
);
CREATE TABLE ruvek_receipts (
  owner_account_ref TEXT NOT NULL,
  receipt_id TEXT NOT NULL,
  run_id TEXT,
  tool_call_id TEXT,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  summary TEXT NOT NULL,
  proof_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  payload_ciphertext TEXT,
  PRIMARY KEY (owner_account_ref, receipt_id),
  FOREIGN KEY (owner_account_ref, run_id) REFERENCES ruvek_runs (owner_account_ref, run_id),
  FOREIGN KEY (owner_account_ref, tool_call_id) REFERENCES ruvek_tool_calls (owner_account_ref, tool_call_id)
);
CREATE TABLE ruvek_legacy_memory_documents (
  owner_account_ref TEXT NOT NULL,
  document_id TEXT NOT NULL,
  title TEXT NOT NULL,
  scope TEXT NOT NULL CHECK (scope IN ('private', 'shared')),
  content TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  source_ref TEXT,
  updated_at TEXT NOT NULL,
  payload_ciphertext TEXT,
  transfer_status TEXT NOT NULL DEFAULT 'pending',
  transferred_memory_id TEXT,
  transferred_at TEXT,
  PRIMARY KEY (owner_account_ref, document_id)
);
CREATE TABLE ruvek_request_id_reconciliations (
  owner_account_ref TEXT NOT NULL,
  original_request_id TEXT NOT NULL,
  canonical_message_id TEXT NOT NULL,
  duplicate_message_id TEXT NOT NULL,
  reconciled_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, duplicate_message_id),
  FOREIGN KEY (owner_account_ref, canonical_message_id)
    REFERENCES ruvek_messages (owner_account_ref, message_id) ON DELETE CASCADE,
  FOREIGN KEY (owner_account_ref, duplicate_message_id)
    REFERENCES ruvek_messages (owner_account_ref, message_id) ON DELETE CASCADE
);
CREATE TABLE ruvek_provider_history_repairs (
  owner_account_ref TEXT NOT NULL,
  tool_message_id TEXT NOT NULL,
  assistant_message_id TEXT NOT NULL,
  provider_call_id TEXT NOT NULL,
  repaired_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, tool_message_id),
  FOREIGN KEY (owner_account_ref, tool_message_id)
    REFERENCES ruvek_messages (owner_account_ref, message_id) ON DELETE CASCADE,
  FOREIGN KEY (owner_account_ref, assistant_message_id)
    REFERENCES ruvek_messages (owner_account_ref, message_id) ON DELETE CASCADE
);
CREATE INDEX ruvek_messages_by_conversation_v4 ON ruvek_messages (owner_account_ref, conversation_id, created_at, message_id);
CREATE INDEX ruvek_messages_by_request_v4 ON ruvek_messages (owner_account_ref, request_id);
CREATE UNIQUE INDEX ruvek_messages_request_idempotency_v4 ON ruvek_messages (owner_account_ref, request_id)
  WHERE request_id IS NOT NULL;
CREATE UNIQUE INDEX ruvek_messages_provider_order_v4 ON ruvek_messages (owner_account_ref, conversation_id, provider_order);
CREATE INDEX ruvek_runs_by_conversation_v4 ON ruvek_runs (owner_account_ref, conversation_id, created_at, run_id);
CREATE INDEX ruvek_tool_calls_by_run_v4 ON ruvek_tool_calls (owner_account_ref, run_id, requested_at, tool_call_id);
CREATE INDEX ruvek_receipts_by_run_v4 ON ruvek_receipts (owner_account_ref, run_id, created_at, receipt_id);
CREATE INDEX ruvek_legacy_memory_transfer_status_v4 ON ruvek_legacy_memory_documents (owner_account_ref, transfer_status, document_id);
)SQL";

constexpr std::string_view V5 = R"SQL(
CREATE TABLE IF NOT EXISTS ruvek_provider_models (
  owner_account_ref TEXT NOT NULL,
  provider TEXT NOT NULL,
  auth_mode TEXT NOT NULL CHECK (auth_mode IN ('oauth', 'api_key')),
  model_id TEXT NOT NULL,
  label TEXT NOT NULL,
  discovered_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, provider, auth_mode, model_id)
);
CREATE INDEX IF NOT EXISTS idx_ruvek_provider_models_owner ON ruvek_provider_models (owner_account_ref, provider, auth_mode);
)SQL";

constexpr std::string_view V6 = R"SQL(
CREATE TABLE IF NOT EXISTS ruvek_tool_registry (
  owner_account_ref TEXT NOT NULL,
  tool_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  description TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('builtin', 'mcp', 'skill')),
  capability TEXT NOT NULL,
  risk TEXT NOT NULL,
  requires_approval INTEGER NOT NULL CHECK (requires_approval IN (0, 1)),
  proof_required INTEGER NOT NULL CHECK (proof_required IN (0, 1)),
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
  parameter_schema_json TEXT NOT NULL,
  registered_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, tool_id)
);
CREATE TABLE IF NOT EXISTS ruvek_tool_approvals (
  owner_account_ref TEXT NOT NULL,
  approval_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  tool_call_id TEXT NOT NULL,
  tool_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'approved', 'rejected', 'expired')),
  preview_ciphertext TEXT NOT NULL,
  created_at TEXT NOT NULL,
  resolved_at TEXT,
  PRIMARY KEY (owner_account_ref, approval_id),
  UNIQUE (owner_account_ref, tool_call_id),
  FOREIGN KEY (owner_account_ref, run_id) REFERENCES ruvek_runs (owner_account_ref, run_id) ON DELETE CASCADE,
  FOREIGN KEY (owner_account_ref, tool_call_id)
    REFERENCES ruvek_tool_calls (owner_account_ref, tool_call_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ruvek_tool_registry_owner_source ON ruvek_tool_registry (owner_account_ref, source, enabled, tool_id);
CREATE INDEX IF NOT EXISTS idx_ruvek_tool_approvals_owner_status ON ruvek_tool_approvals (owner_account_ref, status, created_at, approval_id);
)SQL";

constexpr std::string_view V7 = R"SQL(
CREATE TABLE IF NOT EXISTS ruvek_mcp_servers (
  owner_account_ref TEXT NOT NULL,
  server_id TEXT NOT NULL,
  name TEXT NOT NULL,
  transport TEXT NOT NULL CHECK (transport IN ('stdio', 'http')),
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
  config_ciphertext TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('disabled', 'configured', 'connecting', 'ready', 'error')),
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, server_id)
);
CREATE TABLE IF NOT EXISTS ruvek_mcp_tools (
  owner_account_ref TEXT NOT NULL,
  server_id TEXT NOT NULL,
  registry_tool_id TEXT NOT NULL,
  remote_tool_name TEXT NOT NULL,
  discovered_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, server_id, registry_tool_id),
  FOREIGN KEY (owner_account_ref, server_id) REFERENCES ruvek_mcp_servers (owner_account_ref, server_id) ON DELETE CASCADE,
  FOREIGN KEY (owner_account_ref, registry_tool_id)
    REFERENCES ruvek_tool_registry (owner_account_ref, tool_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ruvek_mcp_servers_owner_enabled ON ruvek_mcp_servers (owner_account_ref, enabled, name, server_id);
CREATE INDEX IF NOT EXISTS idx_ruvek_mcp_tools_registry ON ruvek_mcp_tools (owner_account_ref, registry_tool_id);
)SQL";

constexpr std::string_view V8 = R"SQL(
CREATE TABLE IF NOT EXISTS ruvek_skills (
  owner_account_ref TEXT NOT NULL,
  skill_id TEXT NOT NULL,
  name TEXT NOT NULL,
  registry_tool_id TEXT NOT NULL,
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
  content_ciphertext TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, skill_id),
  UNIQUE (owner_account_ref, registry_tool_id),
  FOREIGN KEY (owner_account_ref, registry_tool_id)
    REFERENCES ruvek_tool_registry (owner_account_ref, tool_id) ON DELETE RESTRICT
);
CREATE INDEX IF NOT EXISTS idx_ruvek_skills_owner_enabled ON ruvek_skills (owner_account_ref, enabled, name, skill_id);
)SQL";

constexpr std::string_view V9 = R"SQL(
ALTER TABLE ruvek_runtime_settings ADD COLUMN iteration_limit INTEGER NOT NULL DEFAULT 200;
ALTER TABLE ruvek_runtime_settings ADD COLUMN tool_batch_limit INTEGER NOT NULL DEFAULT 64;
ALTER TABLE ruvek_runtime_settings ADD COLUMN tool_concurrency INTEGER NOT NULL DEFAULT 8;
ALTER TABLE ruvek_runtime_settings ADD COLUMN tool_timeout_seconds INTEGER NOT NULL DEFAULT 120;
ALTER TABLE ruvek_runtime_settings ADD COLUMN provider_timeout_seconds INTEGER NOT NULL DEFAULT 300;
ALTER TABLE ruvek_runtime_settings ADD COLUMN run_timeout_seconds INTEGER NOT NULL DEFAULT 7200;
ALTER TABLE ruvek_runtime_settings ADD COLUMN no_progress_repeat_limit INTEGER NOT NULL DEFAULT 3;
ALTER TABLE ruvek_runtime_settings ADD COLUMN invalid_tool_retry_limit INTEGER NOT NULL DEFAULT 3;
ALTER TABLE ruvek_runtime_settings ADD COLUMN malformed_args_retry_limit INTEGER NOT NULL DEFAULT 3;
ALTER TABLE ruvek_runtime_settings ADD COLUMN context_recent_iterations INTEGER NOT NULL DEFAULT 24;
ALTER TABLE ruvek_runtime_settings ADD COLUMN context_tool_output_chars INTEGER NOT NULL DEFAULT 16000;
ALTER TABLE ruvek_runtime_settings ADD COLUMN mutating_approval_mode TEXT NOT NULL DEFAULT 'ask'
  CHECK (mutating_approval_mode IN ('ask', 'deny'));
ALTER TABLE ruvek_runs ADD COLUMN exit_reason TEXT;
ALTER TABLE ruvek_runs ADD COLUMN iteration_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ruvek_runs ADD COLUMN provider_call_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ruvek_runs ADD COLUMN tool_call_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ruvek_runs ADD COLUMN completed_tool_call_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ruvek_runs ADD COLUMN invalid_tool_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ruvek_runs ADD COLUMN malformed_args_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ruvek_runs ADD COLUMN no_progress_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ruvek_runs ADD COLUMN input_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ruvek_runs ADD COLUMN output_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ruvek_runs ADD COLUMN total_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ruvek_runs ADD COLUMN compacted_message_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ruvek_runs ADD COLUMN runtime_config_json TEXT NOT NULL DEFAULT '{}';
ALTER TABLE ruvek_tool_calls ADD COLUMN iteration INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS ruvek_run_iterations (
  owner_account_ref TEXT NOT NULL,
  run_id TEXT NOT NULL,
  iteration INTEGER NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('running', 'completed', 'held', 'failed')),
  provider_response_id TEXT,
  tool_call_count INTEGER NOT NULL DEFAULT 0,
  completed_tool_call_count INTEGER NOT NULL DEFAULT 0,
  usage_json TEXT NOT NULL DEFAULT '{}',
  compacted INTEGER NOT NULL DEFAULT 0,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  PRIMARY KEY (owner_account_ref, run_id, iteration),
  FOREIGN KEY (owner_account_ref, run_id) REFERENCES ruvek_runs (owner_account_ref, run_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ruvek_run_iterations_run ON ruvek_run_iterations (owner_account_ref, run_id, iteration);
)SQL";

constexpr std::string_view V10 = R"SQL(
ALTER TABLE ruvek_provider_models ADD COLUMN origin TEXT;
ALTER TABLE ruvek_provider_models ADD COLUMN rank INTEGER;
)SQL";


// An approved tool effect is claimed ('executing') before it runs, so two
// approvals of one staged call can never both execute it. SQLite cannot
// widen a CHECK in place: the table is rebuilt with its rows.
constexpr std::string_view V11 = R"SQL(
CREATE TABLE ruvek_tool_approvals_v11 (
  owner_account_ref TEXT NOT NULL,
  approval_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  tool_call_id TEXT NOT NULL,
  tool_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'executing', 'approved', 'rejected', 'expired')),
  preview_ciphertext TEXT NOT NULL,
  created_at TEXT NOT NULL,
  resolved_at TEXT,
  PRIMARY KEY (owner_account_ref, approval_id),
  UNIQUE (owner_account_ref, tool_call_id),
  FOREIGN KEY (owner_account_ref, run_id) REFERENCES ruvek_runs (owner_account_ref, run_id) ON DELETE CASCADE,
  FOREIGN KEY (owner_account_ref, tool_call_id)
    REFERENCES ruvek_tool_calls (owner_account_ref, tool_call_id) ON DELETE CASCADE
);
INSERT INTO ruvek_tool_approvals_v11 (owner_account_ref, approval_id, run_id, tool_call_id, tool_id, status,
  preview_ciphertext, created_at, resolved_at)
  SELECT owner_account_ref, approval_id, run_id, tool_call_id, tool_id, status, preview_ciphertext, created_at,
  resolved_at FROM ruvek_tool_approvals;
DROP TABLE ruvek_tool_approvals;
ALTER TABLE ruvek_tool_approvals_v11 RENAME TO ruvek_tool_approvals;
CREATE INDEX idx_ruvek_tool_approvals_owner_status ON ruvek_tool_approvals (owner_account_ref, status, created_at, approval_id);
)SQL";

// An approved effect cut short by the end of its process may have happened:
// its approval ends 'failed' and is never carried out again.
constexpr std::string_view V12 = R"SQL(
CREATE TABLE ruvek_tool_approvals_v12 (
  owner_account_ref TEXT NOT NULL,
  approval_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  tool_call_id TEXT NOT NULL,
  tool_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'executing', 'approved', 'rejected', 'expired', 'failed')),
  preview_ciphertext TEXT NOT NULL,
  created_at TEXT NOT NULL,
  resolved_at TEXT,
  PRIMARY KEY (owner_account_ref, approval_id),
  UNIQUE (owner_account_ref, tool_call_id),
  FOREIGN KEY (owner_account_ref, run_id) REFERENCES ruvek_runs (owner_account_ref, run_id) ON DELETE CASCADE,
  FOREIGN KEY (owner_account_ref, tool_call_id)
    REFERENCES ruvek_tool_calls (owner_account_ref, tool_call_id) ON DELETE CASCADE
);
INSERT INTO ruvek_tool_approvals_v12 (owner_account_ref, approval_id, run_id, tool_call_id, tool_id, status,
  preview_ciphertext, created_at, resolved_at)
  SELECT owner_account_ref, approval_id, run_id, tool_call_id, tool_id, status, preview_ciphertext, created_at,
  resolved_at FROM ruvek_tool_approvals;
DROP TABLE ruvek_tool_approvals;
ALTER TABLE ruvek_tool_approvals_v12 RENAME TO ruvek_tool_approvals;
CREATE INDEX idx_ruvek_tool_approvals_owner_status ON ruvek_tool_approvals (owner_account_ref, status, created_at, approval_id);
)SQL";

// Reads that must not grow with the account's history: every store opening
// looks for the runs that may have been cut off (by status), and a page of
// a conversation for the runs its messages asked for (by requester).
constexpr std::string_view V13 = R"SQL(
CREATE INDEX IF NOT EXISTS ruvek_runs_by_status_v13 ON ruvek_runs (owner_account_ref, status);
CREATE INDEX IF NOT EXISTS ruvek_runs_by_requester_v13 ON ruvek_runs (owner_account_ref, requester_message_id);
)SQL";

// Versions of a message: a message follows its parent, and messages with
// one parent are versions of each other (an edited question, a regenerated
// answer). `on_path` marks the line the conversation shows; `shown` the
// version chosen among its siblings, kept while a branch is out of view so
// the branch comes back as it was left. A regenerated answer's run keeps
// the request id it was asked with, so asking again starts no second run.
// Every earlier message follows the
// one before it, so an older conversation reads as one line, unchanged.
constexpr std::string_view V14 = R"SQL(
ALTER TABLE ruvek_messages ADD COLUMN parent_message_id TEXT;
ALTER TABLE ruvek_messages ADD COLUMN on_path INTEGER NOT NULL DEFAULT 1;
ALTER TABLE ruvek_messages ADD COLUMN shown INTEGER NOT NULL DEFAULT 1;
UPDATE ruvek_messages AS m SET parent_message_id = (
  SELECT p.message_id FROM ruvek_messages p
  WHERE p.owner_account_ref = m.owner_account_ref AND p.conversation_id = m.conversation_id
    AND p.provider_order < m.provider_order
  ORDER BY p.provider_order DESC LIMIT 1)
WHERE m.parent_message_id IS NULL;
CREATE INDEX IF NOT EXISTS ruvek_messages_by_parent_v14
  ON ruvek_messages (owner_account_ref, conversation_id, parent_message_id);
CREATE INDEX IF NOT EXISTS ruvek_messages_off_path_v14 ON ruvek_messages (owner_account_ref, run_id)
  WHERE on_path = 0;
ALTER TABLE ruvek_runs ADD COLUMN request_id TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS ruvek_runs_request_idempotency_v14 ON ruvek_runs (owner_account_ref, request_id)
  WHERE request_id IS NOT NULL;
)SQL";

// Files and images attached to messages: each sealed whole under its own
// id (name, kind, the kept text or picture), in the message's order. The
// message's own sealed metadata lists them by id, so reading a conversation
// opens none of them.
constexpr std::string_view V15 = R"SQL(
CREATE TABLE IF NOT EXISTS ruvek_message_attachments (
  owner_account_ref TEXT NOT NULL,
  attachment_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  payload_ciphertext TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, attachment_id),
  UNIQUE (owner_account_ref, message_id, position)
);
CREATE INDEX IF NOT EXISTS ruvek_message_attachments_by_conversation
  ON ruvek_message_attachments (owner_account_ref, conversation_id);
)SQL";

// The conversation search's index: each title and each user or assistant
// message it holds is a numbered document; for each document, the keyed
// digests of its words' prefixes (never a word itself). Per account, the
// sealed key of those digests and how far the indexing of rows written
// before the index has come.
constexpr std::string_view V16 = R"SQL(
CREATE TABLE IF NOT EXISTS ruvek_search_docs (
  doc INTEGER PRIMARY KEY,
  owner_account_ref TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  UNIQUE (owner_account_ref, conversation_id, message_id)
);
CREATE TABLE IF NOT EXISTS ruvek_search_terms (
  owner_account_ref TEXT NOT NULL,
  term BLOB NOT NULL,
  kind INTEGER NOT NULL CHECK (kind IN (0, 1)),
  doc INTEGER NOT NULL,
  PRIMARY KEY (owner_account_ref, term, kind, doc)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS ruvek_search_terms_by_doc ON ruvek_search_terms (doc);
CREATE TABLE IF NOT EXISTS ruvek_search_accounts (
  owner_account_ref TEXT PRIMARY KEY,
  key_ciphertext TEXT NOT NULL,
  backfill_phase TEXT NOT NULL CHECK (backfill_phase IN ('titles', 'messages', 'done')),
  backfill_cursor TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)SQL";

// Sampling values: the account's defaults and a conversation's own (a row
// of its own, gone with the conversation); NULL is unset (the provider's
// default applies).
constexpr std::string_view V17 = R"SQL(
ALTER TABLE ruvek_runtime_settings ADD COLUMN temperature REAL;
ALTER TABLE ruvek_runtime_settings ADD COLUMN top_p REAL;
ALTER TABLE ruvek_runtime_settings ADD COLUMN max_output_tokens INTEGER;
CREATE TABLE ruvek_conversation_settings (
  owner_account_ref TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  temperature REAL,
  top_p REAL,
  max_output_tokens INTEGER,
  PRIMARY KEY (owner_account_ref, conversation_id),
  FOREIGN KEY (owner_account_ref, conversation_id)
    REFERENCES ruvek_conversations (owner_account_ref, conversation_id) ON DELETE CASCADE
);
)SQL";

// A conversation's own model (NULL: the account's choice applies).
constexpr std::string_view V18 = R"SQL(
ALTER TABLE ruvek_conversation_settings ADD COLUMN model TEXT;
)SQL";

// The conversation the chat last had open in the account, so a start or a
// return to the account opens it again; NULL when none was kept.
constexpr std::string_view V19 = R"SQL(
ALTER TABLE ruvek_runtime_settings ADD COLUMN open_conversation_id TEXT;
)SQL";

// The shown line of a conversation, in order: a page's bounds and the count
// of the messages before it walk only this index, never the rows.
// The conversation search's index made compact: each document's keyed
// word-prefix digests (hex, after a letter naming the kind, "t" a title and
// "m" a message) are the tokens of a contentless full-text row numbered as
// its document, so SQLite keeps one compact list of documents per digest
// and no text at all. The rows of the first index move over in bounded
// steps; `next_doc` is the first document still to move. A conversation
// written by an import is indexed in bounded steps after it (the order of
// the next message to index), so the import holds nothing for that long.
constexpr std::string_view V20 = R"SQL(
CREATE INDEX IF NOT EXISTS ruvek_messages_on_path_v20
  ON ruvek_messages (owner_account_ref, conversation_id, provider_order) WHERE on_path = 1;
CREATE VIRTUAL TABLE IF NOT EXISTS ruvek_search_index
  USING fts5(tokens, content='', contentless_delete=1, detail=none, tokenize='ascii');
CREATE TABLE IF NOT EXISTS ruvek_search_conversion (
  id TEXT PRIMARY KEY CHECK (id = 'default'),
  next_doc INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);
INSERT OR IGNORE INTO ruvek_search_conversion (id, next_doc, updated_at)
  VALUES ('default', 0, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
CREATE TABLE IF NOT EXISTS ruvek_search_pending (
  owner_account_ref TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  next_order INTEGER NOT NULL,
  PRIMARY KEY (owner_account_ref, conversation_id),
  FOREIGN KEY (owner_account_ref, conversation_id)
    REFERENCES ruvek_conversations (owner_account_ref, conversation_id) ON DELETE CASCADE
);
)SQL";

// What the composer holds unsent, sealed as messages are: one per
// conversation, and one ('' as its conversation) for the conversation the
// next message starts. A conversation's delete takes its draft with it.
constexpr std::string_view V21 = R"SQL(
CREATE TABLE IF NOT EXISTS ruvek_conversation_drafts (
  owner_account_ref TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  content_ciphertext TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, conversation_id)
);
)SQL";


// The knowledge a conversation answers from: the user's notes on or off and
// the knowledge folders it uses, as a JSON array of folder ids in the order
// chosen; a conversation without a row uses none. The account's default,
// which a new conversation takes when it is made, sits beside its other
// settings. Off until the user turns it on.
constexpr std::string_view V22 = R"SQL(
ALTER TABLE ruvek_runtime_settings ADD COLUMN knowledge_notes INTEGER NOT NULL DEFAULT 0
  CHECK (knowledge_notes IN (0, 1));
ALTER TABLE ruvek_runtime_settings ADD COLUMN knowledge_folder_ids TEXT NOT NULL DEFAULT '[]'
  CHECK (json_valid(knowledge_folder_ids) AND json_type(knowledge_folder_ids) = 'array');
CREATE TABLE IF NOT EXISTS ruvek_conversation_knowledge (
  owner_account_ref TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  notes INTEGER NOT NULL DEFAULT 0 CHECK (notes IN (0, 1)),
  folder_ids TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(folder_ids) AND json_type(folder_ids) = 'array'),
  updated_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, conversation_id),
  FOREIGN KEY (owner_account_ref, conversation_id)
    REFERENCES ruvek_conversations (owner_account_ref, conversation_id) ON DELETE CASCADE
);
)SQL";

// An import under way: its conversation is written in bounded steps and
// stays hidden (not listed, opened or searched) while its row is here;
// `written` counts the file's messages written so far. The last step takes
// the row away with the commit that shows the conversation. A row left by a
// process that ended is an import nobody finishes: its conversation is
// removed, in bounded steps too.
constexpr std::string_view V23 = R"SQL(
CREATE TABLE IF NOT EXISTS ruvek_conversation_imports (
  owner_account_ref TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  written INTEGER NOT NULL,
  total INTEGER NOT NULL,
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_ref, conversation_id),
  FOREIGN KEY (owner_account_ref, conversation_id)
    REFERENCES ruvek_conversations (owner_account_ref, conversation_id) ON DELETE CASCADE
);
)SQL";

// The sealed rows written since a connection last checked them: every
// insert, and every update of what the opening's checks read (owner, key,
// sealed value; for messages also what the history repair pairs by), is
// numbered here by the tables' own triggers, whoever writes, with the row's
// rowid (to find it without a scan) and its key (a rowid that names another
// key now was renumbered or reused, and the check falls back to every row).
// An opening that checked up to a number checks only the rows numbered
// after it. Only the newest 20,000 numbers are kept: a connection whose mark
// fell out of them checks everything again. Keys only, nothing sealed or
// owned. The partial indexes find the rows still waiting to be sealed
// without reading the tables.
constexpr std::string_view V24 = R"SQL(
CREATE TABLE IF NOT EXISTS ruvek_sealed_changes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  source_table TEXT NOT NULL,
  source_rowid INTEGER NOT NULL,
  source_key TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ruvek_identity_unsealed_v24 ON ruvek_identity (owner_account_ref) WHERE presentation_ciphertext IS NULL;
CREATE INDEX IF NOT EXISTS ruvek_conversations_unsealed_v24 ON ruvek_conversations (owner_account_ref) WHERE title_ciphertext IS NULL;
CREATE INDEX IF NOT EXISTS ruvek_messages_unsealed_v24 ON ruvek_messages (owner_account_ref) WHERE payload_ciphertext IS NULL;
CREATE INDEX IF NOT EXISTS ruvek_runs_unsealed_v24 ON ruvek_runs (owner_account_ref) WHERE error_message_ciphertext IS NULL;
CREATE INDEX IF NOT EXISTS ruvek_tool_calls_unsealed_v24 ON ruvek_tool_calls (owner_account_ref) WHERE payload_ciphertext IS NULL;
CREATE INDEX IF NOT EXISTS ruvek_receipts_unsealed_v24 ON ruvek_receipts (owner_account_ref) WHERE payload_ciphertext IS NULL;
CREATE INDEX IF NOT EXISTS ruvek_legacy_memory_documents_unsealed_v24 ON ruvek_legacy_memory_documents (owner_account_ref) WHERE payload_ciphertext IS NULL;
CREATE TRIGGER IF NOT EXISTS ruvek_sealed_changes_bounded AFTER INSERT ON ruvek_sealed_changes BEGIN
  DELETE FROM ruvek_sealed_changes WHERE seq <= NEW.seq - 20000;
END;
CREATE TRIGGER IF NOT EXISTS ruvek_identity_sealed_inserted AFTER INSERT ON ruvek_identity BEGIN
  INSERT INTO ruvek_sealed_changes (source_table, source_rowid, source_key) VALUES ('ruvek_identity', NEW.rowid, NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS ruvek_identity_sealed_updated
  AFTER UPDATE OF owner_account_ref, id, presentation_ciphertext ON ruvek_identity BEGIN
  INSERT INTO ruvek_sealed_changes (source_table, source_rowid, source_key) VALUES ('ruvek_identity', NEW.rowid, NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS ruvek_conversations_sealed_inserted AFTER INSERT ON ruvek_conversations BEGIN
  INSERT INTO ruvek_sealed_changes (source_table, source_rowid, source_key) VALUES ('ruvek_conversations', NEW.rowid, NEW.conversation_id);
END;
CREATE TRIGGER IF NOT EXISTS ruvek_conversations_sealed_updated
  AFTER UPDATE OF owner_account_ref, conversation_id, title_ciphertext ON ruvek_conversations BEGIN
  INSERT INTO ruvek_sealed_changes (source_table, source_rowid, source_key) VALUES ('ruvek_conversations', NEW.rowid, NEW.conversation_id);
END;
CREATE TRIGGER IF NOT EXISTS ruvek_messages_sealed_inserted AFTER INSERT ON ruvek_messages BEGIN
  INSERT INTO ruvek_sealed_changes (source_table, source_rowid, source_key) VALUES ('ruvek_messages', NEW.rowid, NEW.message_id);
END;
CREATE TRIGGER IF NOT EXISTS ruvek_messages_sealed_updated
  AFTER UPDATE OF owner_account_ref, message_id, payload_ciphertext, conversation_id, run_id, role, provider_order ON ruvek_messages BEGIN
  INSERT INTO ruvek_sealed_changes (source_table, source_rowid, source_key) VALUES ('ruvek_messages', NEW.rowid, NEW.message_id);
END;
CREATE TRIGGER IF NOT EXISTS ruvek_runs_sealed_inserted AFTER INSERT ON ruvek_runs BEGIN
  INSERT INTO ruvek_sealed_changes (source_table, source_rowid, source_key) VALUES ('ruvek_runs', NEW.rowid, NEW.run_id);
END;
CREATE TRIGGER IF NOT EXISTS ruvek_runs_sealed_updated
  AFTER UPDATE OF owner_account_ref, run_id, error_message_ciphertext ON ruvek_runs BEGIN
  INSERT INTO ruvek_sealed_changes (source_table, source_rowid, source_key) VALUES ('ruvek_runs', NEW.rowid, NEW.run_id);
END;
CREATE TRIGGER IF NOT EXISTS ruvek_tool_calls_sealed_inserted AFTER INSERT ON ruvek_tool_calls BEGIN
  INSERT INTO ruvek_sealed_changes (source_table, source_rowid, source_key) VALUES ('ruvek_tool_calls', NEW.rowid, NEW.tool_call_id);
END;
CREATE TRIGGER IF NOT EXISTS ruvek_tool_calls_sealed_updated
  AFTER UPDATE OF owner_account_ref, tool_call_id, payload_ciphertext ON ruvek_tool_calls BEGIN
  INSERT INTO ruvek_sealed_changes (source_table, source_rowid, source_key) VALUES ('ruvek_tool_calls', NEW.rowid, NEW.tool_call_id);
END;
CREATE TRIGGER IF NOT EXISTS ruvek_receipts_sealed_inserted AFTER INSERT ON ruvek_receipts BEGIN
  INSERT INTO ruvek_sealed_changes (source_table, source_rowid, source_key) VALUES ('ruvek_receipts', NEW.rowid, NEW.receipt_id);
END;
CREATE TRIGGER IF NOT EXISTS ruvek_receipts_sealed_updated
  AFTER UPDATE OF owner_account_ref, receipt_id, payload_ciphertext ON ruvek_receipts BEGIN
  INSERT INTO ruvek_sealed_changes (source_table, source_rowid, source_key) VALUES ('ruvek_receipts', NEW.rowid, NEW.receipt_id);
END;
CREATE TRIGGER IF NOT EXISTS ruvek_legacy_memory_documents_sealed_inserted AFTER INSERT ON ruvek_legacy_memory_documents BEGIN
  INSERT INTO ruvek_sealed_changes (source_table, source_rowid, source_key) VALUES ('ruvek_legacy_memory_documents', NEW.rowid, NEW.document_id);
END;
CREATE TRIGGER IF NOT EXISTS ruvek_legacy_memory_documents_sealed_updated
  AFTER UPDATE OF owner_account_ref, document_id, payload_ciphertext ON ruvek_legacy_memory_documents BEGIN
  INSERT INTO ruvek_sealed_changes (source_table, source_rowid, source_key) VALUES ('ruvek_legacy_memory_documents', NEW.rowid, NEW.document_id);
END;
)SQL";


// The conversation search's index in its lean form: a contentless
// full-text row per message and per title, numbered by its own row's rowid
// in ruvek_messages or ruvek_conversations (so no table of document numbers
// and no index of them), its tokens the keyed digests of the words'
// prefixes cut to 8 bytes and written in base32, which the ascii tokenizer
// keeps whole. Every account that has rows in the earlier forms indexes
// them again from its sealed text in the background steps (the progress of
// ruvek_search_accounts, started over), and each document's earlier rows go
// in the step that writes its new one.
constexpr std::string_view V25 = R"SQL(
CREATE VIRTUAL TABLE IF NOT EXISTS ruvek_search_message_words
  USING fts5(tokens, content='', contentless_delete=1, detail=none, tokenize='ascii');
CREATE VIRTUAL TABLE IF NOT EXISTS ruvek_search_title_words
  USING fts5(tokens, content='', contentless_delete=1, detail=none, tokenize='ascii');
UPDATE ruvek_search_accounts SET backfill_phase = 'titles', backfill_cursor = ''
  WHERE owner_account_ref IN (SELECT owner_account_ref FROM ruvek_search_docs)
     OR owner_account_ref IN (SELECT owner_account_ref FROM ruvek_search_terms);
)SQL";

// The conversations whose shown line changed since the memory last followed
// it, marked in the line's own transaction: a stop between that commit and
// the memory's is finished at the next start by looking at these alone. The
// mark counts the changes, so a follow clears only the mark it read and a
// change made meanwhile waits for the next one. Keys only; a conversation's
// delete takes its mark with it.
constexpr std::string_view V26 = R"SQL(
CREATE TABLE IF NOT EXISTS ruvek_memory_to_follow (
  owner_account_ref TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  mark INTEGER NOT NULL,
  PRIMARY KEY (owner_account_ref, conversation_id),
  FOREIGN KEY (owner_account_ref, conversation_id)
    REFERENCES ruvek_conversations (owner_account_ref, conversation_id) ON DELETE CASCADE
);
)SQL";

// The background indexing of older rows walks them in the order of their
// rowids, its mark the last rowid it indexed: a walk begun in the order of
// the rows' ids starts its kind over (each row indexed again replaces what
// it held). The full-text tables merge their segments when a level holds
// 16 rather than 4 (and at once only past 32), so a row's tokens are
// rewritten fewer times as the index grows (a search reads a few more
// segments).
constexpr std::string_view V27 = R"SQL(
UPDATE ruvek_search_accounts SET backfill_cursor = '' WHERE backfill_phase <> 'done';
INSERT INTO ruvek_search_message_words (ruvek_search_message_words, rank) VALUES ('automerge', 16);
INSERT INTO ruvek_search_message_words (ruvek_search_message_words, rank) VALUES ('crisismerge', 32);
INSERT INTO ruvek_search_title_words (ruvek_search_title_words, rank) VALUES ('automerge', 16);
INSERT INTO ruvek_search_title_words (ruvek_search_title_words, rank) VALUES ('crisismerge', 32);
)SQL";

}  // namespace

const std::array<SchemaVersion, 27> SCHEMA_VERSIONS = {{
    {1, V1}, {2, V2}, {3, V3}, {4, V4}, {5, V5}, {6, V6}, {7, V7}, {8, V8}, {9, V9}, {10, V10}, {11, V11}, {12, V12},
    {13, V13}, {14, V14}, {15, V15}, {16, V16}, {17, V17}, {18, V18}, {19, V19}, {20, V20}, {21, V21}, {22, V22},
    {23, V23}, {24, V24}, {25, V25}, {26, V26}, {27, V27},
}};

std::string_view schema_text(int version) {
    for (const SchemaVersion& step : SCHEMA_VERSIONS) {
        if (step.version == version) return step.text;
    }
    return {};
}

}  // namespace talix::ruvek::migrations
