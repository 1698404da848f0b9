#include "memory/ledger/schema.h"

namespace talix::memory::ledger {
namespace {

constexpr std::string_view PROOF_AUTHORITY_COLUMN =
    "ALTER TABLE memory_receipts ADD COLUMN proof_authority TEXT NOT NULL DEFAULT 'legacy_unclassified'"
    " CHECK (proof_authority IN ('legacy_unclassified', 'runtime_generated'))";

constexpr std::string_view LEGACY_CLAIM_TABLE =
    "CREATE TABLE IF NOT EXISTS memory_legacy_claim_state (\n"
    "  claim_id TEXT PRIMARY KEY CHECK (claim_id = 'legacy-v4'),\n"
    "  claimable_account_ref TEXT,\n"
    "  claimed_account_ref TEXT,\n"
    "  status TEXT NOT NULL CHECK (status IN ('pending', 'importing', 'complete', 'no_data', 'repair_required')),\n"
    "  standard_record_count INTEGER NOT NULL DEFAULT 0,\n"
    "  retained_private_count INTEGER NOT NULL DEFAULT 0,\n"
    "  receipt_hash TEXT,\n"
    "  started_at TEXT,\n"
    "  completed_at TEXT,\n"
    "  updated_at TEXT NOT NULL\n"
    ")";

// Frozen: every byte below, comments and white space included, is part of
// a checksum that released databases carry.
constexpr std::string_view VERSION_1 = R"sql(
-- The memory ledger: records, their versions, events, conflicts, agent
-- shares, cognition jobs and receipts.
CREATE TABLE IF NOT EXISTS memory_schema_migrations (
  version INTEGER PRIMARY KEY,
  checksum TEXT NOT NULL,
  applied_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_records (
  memory_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  markdown TEXT NOT NULL,
  data_json TEXT NOT NULL,
  tags_json TEXT NOT NULL,
  links_json TEXT NOT NULL,
  project_id TEXT,
  thread_id TEXT,
  provenance_json TEXT NOT NULL,
  confidence REAL NOT NULL,
  fresh_until TEXT,
  assertion_state TEXT NOT NULL,
  correction_of TEXT,
  revision INTEGER NOT NULL,
  tombstone INTEGER NOT NULL DEFAULT 0,
  hlc_wall_time TEXT NOT NULL,
  hlc_counter INTEGER NOT NULL,
  hlc_node_id TEXT NOT NULL,
  origin_device_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_records_retrieval
  ON memory_records (tombstone, assertion_state, kind, project_id, thread_id, updated_at, memory_id);
CREATE INDEX IF NOT EXISTS idx_memory_records_freshness
  ON memory_records (fresh_until, tombstone, memory_id);
CREATE TABLE IF NOT EXISTS memory_record_versions (
  memory_id TEXT NOT NULL REFERENCES memory_records (memory_id),
  revision INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  record_json TEXT NOT NULL,
  event_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (memory_id, revision, content_hash)
);
CREATE TABLE IF NOT EXISTS memory_events (
  event_id TEXT PRIMARY KEY,
  memory_id TEXT NOT NULL,
  operation TEXT NOT NULL,
  revision INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  continuity_json TEXT NOT NULL,
  receipt_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (memory_id, revision, content_hash)
);
CREATE INDEX IF NOT EXISTS idx_memory_events_memory
  ON memory_events (memory_id, revision, event_id);
CREATE TABLE IF NOT EXISTS memory_conflicts (
  conflict_id TEXT PRIMARY KEY,
  memory_id TEXT NOT NULL,
  existing_event_id TEXT NOT NULL,
  incoming_event_id TEXT NOT NULL,
  existing_revision INTEGER NOT NULL,
  incoming_revision INTEGER NOT NULL,
  winner_event_id TEXT NOT NULL,
  rule TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (memory_id, existing_event_id, incoming_event_id)
);
CREATE TABLE IF NOT EXISTS memory_agent_shares (
  agent_id TEXT PRIMARY KEY,
  sharing_enabled INTEGER NOT NULL DEFAULT 0,
  scopes_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_cognition_jobs (
  job_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  input_hash TEXT NOT NULL,
  status TEXT NOT NULL,
  output_json TEXT,
  output_hash TEXT,
  receipt_id TEXT,
  created_at TEXT NOT NULL,
  completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_memory_cognition_pending
  ON memory_cognition_jobs (status, created_at, job_id);
CREATE TABLE IF NOT EXISTS memory_receipts (
  receipt_id TEXT PRIMARY KEY,
  action TEXT NOT NULL,
  status TEXT NOT NULL,
  target_id TEXT,
  input_hash TEXT,
  output_hash TEXT,
  proof_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

constexpr std::string_view VERSION_2 = R"sql(
-- Field classification of records and the agent that queued a cognition job.
ALTER TABLE memory_records ADD COLUMN field_classification TEXT NOT NULL DEFAULT 'standard';
ALTER TABLE memory_cognition_jobs ADD COLUMN agent_id TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS idx_memory_cognition_agent_pending
  ON memory_cognition_jobs (agent_id, status, created_at, job_id);
)sql";

constexpr std::string_view VERSION_3 = R"sql(
-- Quarantine of everything written before authenticated share ownership and
-- field classification; candidates, collisions and sealed fields.
ALTER TABLE memory_agent_shares ADD COLUMN policy_revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE memory_agent_shares ADD COLUMN updated_by_principal_id TEXT NOT NULL DEFAULT 'principal.legacy.quarantine';
ALTER TABLE memory_agent_shares ADD COLUMN updated_by_device_id TEXT NOT NULL DEFAULT 'device.legacy.quarantine';
ALTER TABLE memory_cognition_jobs ADD COLUMN error_text TEXT;
UPDATE memory_records SET field_classification = 'restricted'
  WHERE field_classification <> 'sensitive';
UPDATE memory_record_versions
  SET record_json = json_set(record_json, '$.fieldClassification', 'restricted')
  WHERE json_extract(record_json, '$.fieldClassification') IS NOT 'sensitive';
UPDATE memory_agent_shares
  SET sharing_enabled = 0,
      scopes_json = '[]',
      policy_revision = CASE WHEN policy_revision < 1 THEN 1 ELSE policy_revision END,
      updated_by_principal_id = 'principal.legacy.quarantine',
      updated_by_device_id = 'device.legacy.quarantine';
UPDATE memory_cognition_jobs
  SET status = 'quarantined',
      error_text = 'legacy cognition job has no authenticated agent binding',
      completed_at = COALESCE(completed_at, created_at)
  WHERE status = 'queued' AND trim(agent_id) = '';
CREATE TABLE IF NOT EXISTS memory_event_candidates (
  event_id TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  memory_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  field_classification TEXT NOT NULL,
  record_json TEXT NOT NULL,
  disposition TEXT NOT NULL,
  conflict_id TEXT,
  receipt_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (event_id, content_hash)
);
CREATE INDEX IF NOT EXISTS idx_memory_event_candidates_event
  ON memory_event_candidates (event_id, created_at, content_hash);
CREATE TABLE IF NOT EXISTS memory_event_collisions (
  conflict_id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL,
  existing_memory_id TEXT NOT NULL,
  existing_content_hash TEXT NOT NULL,
  incoming_memory_id TEXT NOT NULL,
  incoming_content_hash TEXT NOT NULL,
  incoming_revision INTEGER NOT NULL,
  receipt_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (event_id, incoming_content_hash)
);
CREATE INDEX IF NOT EXISTS idx_memory_event_collisions_event
  ON memory_event_collisions (event_id, created_at, conflict_id);
CREATE TABLE IF NOT EXISTS memory_sealed_fields (
  event_id TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  memory_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  algorithm TEXT NOT NULL,
  key_id TEXT NOT NULL,
  nonce TEXT NOT NULL,
  ciphertext TEXT NOT NULL,
  ciphertext_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (event_id, content_hash)
);
CREATE INDEX IF NOT EXISTS idx_memory_sealed_fields_record
  ON memory_sealed_fields (memory_id, revision, event_id);
INSERT OR IGNORE INTO memory_event_candidates
  (event_id, content_hash, memory_id, revision, field_classification, record_json,
   disposition, conflict_id, receipt_id, created_at)
  SELECT e.event_id, e.content_hash, e.memory_id, e.revision, 'restricted',
         json_set(v.record_json, '$.fieldClassification', 'restricted'),
         'accepted', NULL, e.receipt_id, e.created_at
  FROM memory_events e
  JOIN memory_record_versions v ON v.event_id = e.event_id AND v.content_hash = e.content_hash
  WHERE NOT EXISTS (SELECT 1 FROM memory_event_candidates c
                    WHERE c.event_id = e.event_id AND c.content_hash = e.content_hash);
)sql";

constexpr std::string_view VERSION_4 = R"sql(
-- Who vouches for a receipt's proof, and the staging row of the one-time
-- claim of the legacy ledger.
ALTER TABLE memory_receipts ADD COLUMN proof_authority TEXT NOT NULL DEFAULT 'legacy_unclassified' CHECK (proof_authority IN ('legacy_unclassified', 'runtime_generated'));
CREATE TABLE IF NOT EXISTS memory_legacy_claim_state (
  claim_id TEXT PRIMARY KEY CHECK (claim_id = 'legacy-v4'),
  claimable_account_ref TEXT,
  claimed_account_ref TEXT,
  status TEXT NOT NULL CHECK (status IN ('pending', 'importing', 'complete', 'no_data', 'repair_required')),
  standard_record_count INTEGER NOT NULL DEFAULT 0,
  retained_private_count INTEGER NOT NULL DEFAULT 0,
  receipt_hash TEXT,
  started_at TEXT,
  completed_at TEXT,
  updated_at TEXT NOT NULL
);
)sql";

constexpr std::string_view VERSION_5 = R"sql(
-- Node memory: graph edges, embeddings, context boundaries, cognition tasks,
-- runtime state and the node event log.
CREATE TABLE IF NOT EXISTS memory_node_edges (
  edge_id TEXT PRIMARY KEY,
  edge_type TEXT NOT NULL,
  from_node_id TEXT NOT NULL,
  to_node_id TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  schema_version INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_memory_node_edges_from ON memory_node_edges (from_node_id, edge_type);
CREATE INDEX IF NOT EXISTS idx_memory_node_edges_to ON memory_node_edges (to_node_id, edge_type);
CREATE TABLE IF NOT EXISTS memory_node_embeddings (
  embedding_id TEXT PRIMARY KEY,
  source_node_id TEXT NOT NULL,
  source_event_id TEXT,
  source_type TEXT NOT NULL,
  source_key TEXT NOT NULL DEFAULT '',
  source_label_hash TEXT NOT NULL DEFAULT '',
  text_hash TEXT NOT NULL,
  vector_json TEXT NOT NULL,
  dimension INTEGER NOT NULL,
  embedding_provider TEXT NOT NULL,
  embedding_version TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  redaction_level TEXT NOT NULL DEFAULT 'standard',
  is_stale INTEGER NOT NULL DEFAULT 0,
  invalidated_at TEXT,
  UNIQUE (source_node_id, embedding_provider, embedding_version)
);
CREATE INDEX IF NOT EXISTS idx_memory_node_embeddings_source
  ON memory_node_embeddings (source_node_id, is_stale, updated_at);
CREATE INDEX IF NOT EXISTS idx_memory_node_embeddings_type
  ON memory_node_embeddings (source_type, is_stale, updated_at);
CREATE TABLE IF NOT EXISTS memory_node_context_boundaries (
  boundary_id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  boundary_message_id TEXT,
  created_at TEXT NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 1,
  schema_version INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_memory_node_context_boundaries_active
  ON memory_node_context_boundaries (conversation_id, is_active, created_at);
CREATE TABLE IF NOT EXISTS memory_node_cognition_tasks (
  task_id TEXT PRIMARY KEY,
  idempotency_key TEXT NOT NULL UNIQUE,
  agent_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  source_message_id TEXT,
  project_id TEXT,
  role TEXT NOT NULL,
  content_summary TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('PENDING', 'IN_PROGRESS', 'WAITING_RETRY', 'REVIEWED', 'DISMISSED')),
  attempt_count INTEGER NOT NULL DEFAULT 0,
  enqueued_at TEXT NOT NULL,
  leased_at TEXT,
  next_attempt_at TEXT NOT NULL,
  reviewed_at TEXT,
  provider_id TEXT NOT NULL DEFAULT '',
  model_id TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  provider_response_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_memory_node_cognition_ready
  ON memory_node_cognition_tasks (status, next_attempt_at, enqueued_at, task_id);
CREATE TABLE IF NOT EXISTS memory_node_runtime_state (
  state_key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_node_events (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  event_type TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  conversation_id TEXT,
  message_id TEXT,
  payload_json TEXT NOT NULL DEFAULT '{}',
  redaction_level TEXT NOT NULL DEFAULT 'metadata_only',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_node_events_type_time
  ON memory_node_events (event_type, created_at, sequence);
CREATE INDEX IF NOT EXISTS idx_memory_node_events_conversation
  ON memory_node_events (conversation_id, sequence);
)sql";

constexpr std::string_view VERSION_6 = R"sql(
-- When the message behind a node cognition task happened.
ALTER TABLE memory_node_cognition_tasks ADD COLUMN source_occurred_at TEXT;
)sql";

constexpr std::string_view VERSION_7 = R"sql(
-- Keyset pages of the node graph in index order, without a sort.
CREATE INDEX IF NOT EXISTS idx_memory_records_graph_page
  ON memory_records (tombstone, updated_at DESC, memory_id ASC);
CREATE INDEX IF NOT EXISTS idx_memory_node_edges_page
  ON memory_node_edges (updated_at DESC, edge_id ASC);
)sql";

constexpr std::string_view VERSION_8 = R"sql(
-- The Default Wiki: item versions, current items and request receipts.
CREATE TABLE IF NOT EXISTS wiki_item_versions (
  account_ref TEXT NOT NULL,
  item_id TEXT NOT NULL,
  version_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  deleted INTEGER NOT NULL,
  source_version_ids_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (account_ref, version_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS wiki_item_versions_item_revision
  ON wiki_item_versions (account_ref, item_id, revision);
CREATE TABLE IF NOT EXISTS wiki_items (
  account_ref TEXT NOT NULL,
  item_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  revision INTEGER NOT NULL,
  version_id TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted INTEGER NOT NULL,
  source_version_ids_json TEXT NOT NULL,
  PRIMARY KEY (account_ref, item_id)
);
CREATE TABLE IF NOT EXISTS wiki_requests (
  account_ref TEXT NOT NULL,
  request_id TEXT NOT NULL,
  payload_hash TEXT NOT NULL,
  PRIMARY KEY (account_ref, request_id)
);
CREATE INDEX IF NOT EXISTS idx_wiki_items_projection
  ON wiki_items (account_ref, deleted, item_id);
)sql";

constexpr std::string_view VERSION_9 = R"sql(
-- Who sealed each sensitive record.
CREATE TABLE IF NOT EXISTS memory_seal_provenance (
  memory_id TEXT PRIMARY KEY,
  sealed_by TEXT NOT NULL,
  sealed_at TEXT NOT NULL
);
)sql";

constexpr std::string_view VERSION_10 = R"sql(
-- The index of agent command-line transcripts.
CREATE TABLE IF NOT EXISTS session_sources (
  runtime TEXT NOT NULL,
  root_path TEXT NOT NULL,
  attached_at TEXT NOT NULL,
  attached_by TEXT NOT NULL,
  state TEXT NOT NULL,
  reason TEXT,
  claude_previous_cleanup TEXT,
  PRIMARY KEY (runtime, root_path)
);
CREATE TABLE IF NOT EXISTS session_seals (
  id TEXT PRIMARY KEY,
  sealed_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runtime_sessions (
  id TEXT PRIMARY KEY,
  runtime TEXT NOT NULL,
  session_id TEXT NOT NULL,
  file_path TEXT NOT NULL UNIQUE,
  cwd TEXT,
  project_id TEXT,
  started_at TEXT,
  updated_at TEXT,
  model TEXT,
  title TEXT,
  turn_count INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL DEFAULT 0,
  last_indexed_offset INTEGER NOT NULL DEFAULT 0,
  sealed_by_owner INTEGER NOT NULL DEFAULT 0,
  source_state TEXT NOT NULL DEFAULT 'present',
  source_reason TEXT,
  projection_version INTEGER NOT NULL DEFAULT 0,
  truncated_turns INTEGER NOT NULL DEFAULT 0,
  skipping_large_line INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS runtime_session_turns (
  id INTEGER PRIMARY KEY,
  session_key TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  role TEXT NOT NULL,
  timestamp TEXT,
  file_path TEXT NOT NULL,
  byte_offset INTEGER NOT NULL,
  byte_len INTEGER NOT NULL,
  UNIQUE (session_key, ordinal)
);
CREATE VIRTUAL TABLE IF NOT EXISTS runtime_session_fts
  USING fts5(text, content='', contentless_delete=1);
CREATE INDEX IF NOT EXISTS runtime_sessions_updated ON runtime_sessions (updated_at);
CREATE INDEX IF NOT EXISTS runtime_turns_session ON runtime_session_turns (session_key, ordinal);
)sql";

constexpr std::string_view VERSION_11 = R"sql(
-- Brain search's substring index. The folded search text of each searchable
-- record sits in a trigram table that does no case folding of its own (the
-- program folds) and keeps no positions, so it names the records holding all
-- of a term's trigrams and the program tests each for the term; the triggers queue every written or removed record id in
-- the writer's own transaction, and the program folds queued records into
-- the index before it searches. Every record present is queued once here.
-- The triggers test for the queued id instead of relying on a conflict
-- clause, which the writing statement's own clause would override.
CREATE TABLE IF NOT EXISTS memory_search_docs (
  doc INTEGER PRIMARY KEY,
  memory_id TEXT NOT NULL UNIQUE
);
CREATE VIRTUAL TABLE IF NOT EXISTS memory_search_text
  USING fts5(text, content='', contentless_delete=1, detail='none', tokenize='trigram case_sensitive 1');
CREATE TABLE IF NOT EXISTS memory_search_queue (
  memory_id TEXT PRIMARY KEY
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS memory_search_queue_insert AFTER INSERT ON memory_records
BEGIN
  INSERT INTO memory_search_queue (memory_id) SELECT new.memory_id
    WHERE NOT EXISTS (SELECT 1 FROM memory_search_queue WHERE memory_id = new.memory_id);
END;
CREATE TRIGGER IF NOT EXISTS memory_search_queue_update AFTER UPDATE ON memory_records
BEGIN
  INSERT INTO memory_search_queue (memory_id) SELECT old.memory_id
    WHERE NOT EXISTS (SELECT 1 FROM memory_search_queue WHERE memory_id = old.memory_id);
  INSERT INTO memory_search_queue (memory_id) SELECT new.memory_id
    WHERE NOT EXISTS (SELECT 1 FROM memory_search_queue WHERE memory_id = new.memory_id);
END;
CREATE TRIGGER IF NOT EXISTS memory_search_queue_delete AFTER DELETE ON memory_records
BEGIN
  INSERT INTO memory_search_queue (memory_id) SELECT old.memory_id
    WHERE NOT EXISTS (SELECT 1 FROM memory_search_queue WHERE memory_id = old.memory_id);
END;
INSERT OR IGNORE INTO memory_search_queue (memory_id) SELECT memory_id FROM memory_records;
-- Counts of withheld records without reading any record's text.
CREATE INDEX IF NOT EXISTS idx_memory_records_visibility
  ON memory_records (field_classification, tombstone, assertion_state);
)sql";

constexpr std::string_view VERSION_12 = R"sql(
-- Which wiki version each imported folder note was filed as. The wiki's own
-- schema made it on the first import, so a database made before then, even
-- one an account had used for months, changed its schema under a reader
-- (the account transfer preview among them) the first time one looked.
CREATE TABLE IF NOT EXISTS wiki_folder_import_versions (
  account_ref TEXT NOT NULL,
  item_id TEXT NOT NULL,
  version_id TEXT NOT NULL,
  content_sha256 TEXT NOT NULL,
  PRIMARY KEY (account_ref, item_id)
);
)sql";

constexpr std::string_view VERSION_13 = R"sql(
-- Brain search answers its first page and its count from the index alone.
-- The search text is kept per field (title, markdown, tags, links; each
-- lower-cased by the program) with positions, so a quoted term is an exact
-- substring of a field and a record's score (a term in its title, in its
-- markdown) is read from where the term was found; a fifth field holds
-- those lower-cased tags a term could equal (no white space, nothing a
-- query may not hold), each between two U+0001, so a term equal to a tag is
-- a phrase of its own. Beside each indexed record its updated_at, in the
-- search's order of equal scores, so a page is ordered without reading any
-- record. Every record is queued again to be folded into the new form.
DROP TABLE IF EXISTS memory_search_text;
CREATE VIRTUAL TABLE memory_search_text USING fts5(title, markdown, tags, links, equal_tags,
  content='', contentless_delete=1, tokenize='trigram case_sensitive 1');
DELETE FROM memory_search_docs;
ALTER TABLE memory_search_docs ADD COLUMN updated_at TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS memory_search_docs_order ON memory_search_docs (updated_at DESC, memory_id ASC);
INSERT OR IGNORE INTO memory_search_queue (memory_id) SELECT memory_id FROM memory_records;
)sql";

constexpr std::string_view VERSION_14 = R"sql(
-- What Memory shows of a record the credential screen sealed while it
-- stays sealed: its title with any credential in it redacted. Empty for a
-- record the owner or an agent sealed, which shows its kind alone.
ALTER TABLE memory_seal_provenance ADD COLUMN shown_title TEXT;
)sql";

constexpr std::string_view VERSION_15 = R"sql(
-- The records taken from one conversation, found without reading the
-- others: a changed line looks only at its own conversation's facts.
CREATE INDEX IF NOT EXISTS idx_memory_records_thread ON memory_records (thread_id);
)sql";

constexpr std::string_view VERSION_16 = R"sql(
-- Retrieval's word index. The trigram index answers substrings, and its
-- BM25 of a query of any of several words is a sum over every trigram of
-- them, which costs with the commonest trigram however rare the words. This
-- table holds the same lower-cased fields of the same records (the doc of
-- each one's row in memory_search_docs is its rowid), cut into words and
-- reduced to their stems, so a word is one term. The fold writes both
-- indexes together; the records indexed before this version are added in
-- bounded steps from the build mark (the last doc added, and whether every
-- one is in; a ledger that indexed nothing yet has nothing to add), and
-- until then retrieval ranks by the trigram index.
CREATE VIRTUAL TABLE IF NOT EXISTS memory_search_words USING fts5(title, markdown, tags, links,
  content='', contentless_delete=1, tokenize='porter unicode61 remove_diacritics 0');
CREATE TABLE IF NOT EXISTS memory_search_words_build (
  only_row INTEGER PRIMARY KEY CHECK (only_row = 1),
  last_doc INTEGER NOT NULL,
  complete INTEGER NOT NULL CHECK (complete IN (0, 1))
);
INSERT OR IGNORE INTO memory_search_words_build (only_row, last_doc, complete)
  SELECT 1, 0, NOT EXISTS (SELECT 1 FROM memory_search_docs);
)sql";

constexpr std::array<std::string_view, SCHEMA_VERSION_COUNT> VERSIONS{
    VERSION_1, VERSION_2, VERSION_3, VERSION_4, VERSION_5, VERSION_6, VERSION_7, VERSION_8, VERSION_9, VERSION_10,
    VERSION_11, VERSION_12, VERSION_13, VERSION_14, VERSION_15, VERSION_16,
};

}  // namespace

std::string_view schema_text(int version) {
    if (version < 1 || version > SCHEMA_VERSION_COUNT) return {};
    return VERSIONS[static_cast<std::size_t>(version - 1)];
}

std::string_view proof_authority_column_sql() { return PROOF_AUTHORITY_COLUMN; }

std::string_view legacy_claim_table_sql() { return LEGACY_CLAIM_TABLE; }

}  // namespace talix::memory::ledger
