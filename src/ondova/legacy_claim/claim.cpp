#include "ondova/legacy_claim/claim.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "base/json.h"
#include "base/unicode.h"
#include "crypto/sha256.h"
#include "ondova/at_rest/account_binding.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/crypto/protected_field.h"
#include "ondova/identity/signature.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"

namespace talix::ondova::migrations {

namespace {

using storage::Connection;
using storage::Statement;

constexpr std::array<std::string_view, 20> CLAIMED_TABLES = {
    "ondova_imported_agents",
    "ondova_talix_node_summary",
    "ondova_talix_node_events",
    "ondova_talix_node_nodes",
    "ondova_talix_node_edges",
    "ondova_export_receipts",
    "ondova_continuity_ledger",
    "ondova_continuity_blob_manifests",
    "ondova_continuity_conflicts",
    "ondova_continuity_receipts",
    "ondova_continuity_entities",
    "ondova_continuity_contacts_agents",
    "ondova_continuity_conversations",
    "ondova_continuity_conversation_participants",
    "ondova_continuity_messages",
    "ondova_continuity_rich_message_blocks",
    "ondova_continuity_tool_cards",
    "ondova_continuity_active_thinking_cards",
    "ondova_continuity_attachments",
    "ondova_continuity_receipt_projection",
};

constexpr const char *STREAM_BINDINGS_TABLE =
    "ondova_continuity_conversation_stream_bindings";

// Workspace start-up and sign-in give every signed-in account an empty link
// summary before the account can claim its pre-upgrade data, so the claim
// would find that row in the way of the legacy one.
constexpr std::string_view SEEDED_SUMMARY_TABLE = "ondova_talix_node_summary";
constexpr std::string_view OWNER_COLUMN = "owner_account_ref";

constexpr std::string_view PENDING_MISMATCH =
    "Ondova legacy user data remains pending: the pre-upgrade durable account "
    "does not match the authenticated "
    "account";
constexpr std::string_view BOUND_TO_ANOTHER =
    "Ondova legacy user data is permanently bound to another account";
constexpr std::string_view EXPLICIT_REPAIR =
    "Ondova legacy user data requires explicit repair";

std::string now_rfc3339() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                     utc.tm_sec);
}

bool is_plain_name(std::string_view name) {
  if (name.empty())
    return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '_';
    if (!ok)
      return false;
  }
  return true;
}

struct ClaimState {
  std::optional<std::string> claimable;
  std::optional<std::string> claimed;
  std::string status;
  std::int64_t row_count = 0;
  std::optional<std::string> receipt_hash;
};

Result<std::optional<ClaimState>> read_state(Connection &db) {
  auto state = db.query_one(
      "SELECT claimable_account_ref, claimed_account_ref, status, "
      "claimed_row_count, receipt_hash FROM "
      "ondova_legacy_account_claims WHERE claim_id = 'legacy-v8'",
      [](const Statement &row) {
        return ClaimState{row.column_optional_text(0),
                          row.column_optional_text(1), row.column_text(2),
                          row.column_int64(3), row.column_optional_text(4)};
      });
  if (!state)
    return fail("Unable to read Ondova legacy claim state: " + state.error());
  return std::move(*state);
}

// A statement run on its own with the account reference and the time; its
// failure becomes "<prefix>: <error>".
Result<void> run_step(Connection &db, std::string_view sql,
                      std::string_view prefix, std::string_view account,
                      std::string_view now) {
  if (auto done = db.execute(sql, account, now); !done)
    return fail(fmt::format("{}: {}", prefix, done.error()));
  return {};
}

Result<void> canonicalize_messages(Connection &db, std::string_view account,
                                   std::string_view now) {
  TRY(run_step(
      db,
      "INSERT INTO ondova_account_quarantine (source_table, source_key, "
      "reason, quarantined_at) "
      "SELECT 'ondova_continuity_messages_legacy_v8', ?1 || ':' || message_id, "
      "'legacy_noncanonical_entity_id_normalized', ?2 FROM "
      "ondova_continuity_messages "
      "WHERE owner_account_ref = ?1 AND source_entity_id IS NOT NULL AND "
      "source_entity_id <> message_id "
      "ON CONFLICT (source_table, source_key) DO NOTHING",
      "Unable to quarantine legacy message aliases", account, now));
  if (auto done = db.execute("UPDATE ondova_continuity_messages SET "
                             "source_entity_id = message_id WHERE "
                             "owner_account_ref = ?1 AND (source_entity_id IS "
                             "NULL OR source_entity_id <> message_id)",
                             account);
      !done)
    return fail("Unable to canonicalize legacy message identity: " +
                done.error());
  return {};
}

Result<std::int64_t>
canonicalize_conversations(Connection &db, crypto::ContinuityKeyStore &store,
                           std::string_view account, std::string_view now,
                           LegacyClaimEntries &entries) {
  using Alias = std::pair<std::string, std::string>;
  auto listing = db.prepare(
      "SELECT conversation_id, entity_id FROM ondova_continuity_conversations "
      "WHERE owner_account_ref = ?1 AND "
      "entity_id <> conversation_id ORDER BY conversation_id");
  if (!listing)
    return fail("Unable to inventory legacy conversation aliases: " +
                listing.error());
  if (auto bound = listing->bind_all(account); !bound)
    return fail("Unable to read legacy conversation aliases: " + bound.error());
  auto aliases = listing->query_all([](const Statement &row) {
    return Alias{row.column_text(0), row.column_text(1)};
  });
  if (!aliases)
    return fail("Unable to collect legacy conversation aliases: " +
                aliases.error());

  std::int64_t bindings = 0;
  for (const auto &[conversation, alias] : *aliases)
    bindings += TRY(claim_authenticated_legacy_conversation_stream_bindings(
        db, store, account, conversation, alias, now));
  entries.emplace_back(STREAM_BINDINGS_TABLE, bindings);

  TRY(run_step(db,
               "INSERT INTO ondova_account_quarantine (source_table, "
               "source_key, reason, quarantined_at) "
               "SELECT 'ondova_continuity_conversations_legacy_v8', ?1 || ':' "
               "|| conversation_id, "
               "'legacy_noncanonical_entity_id_normalized', ?2 FROM "
               "ondova_continuity_conversations "
               "WHERE owner_account_ref = ?1 AND entity_id <> conversation_id "
               "ON CONFLICT (source_table, source_key) DO NOTHING",
               "Unable to quarantine legacy conversation aliases", account,
               now));
  // Every expression of an UPDATE reads the row's old values.
  if (auto done = db.execute(
          "UPDATE ondova_continuity_conversations SET source_entity_id = CASE "
          "WHEN entity_id <> conversation_id THEN entity_id "
          "WHEN source_entity_id IS NOT NULL AND source_entity_id <> '' THEN "
          "source_entity_id "
          "ELSE conversation_id END, entity_id = conversation_id "
          "WHERE owner_account_ref = ?1 AND (entity_id <> conversation_id OR "
          "source_entity_id IS NULL OR "
          "source_entity_id = '')",
          account);
      !done)
    return fail("Unable to canonicalize legacy conversation identity: " +
                done.error());
  return bindings;
}

struct ClaimOutcome {
  std::int64_t rows = 0;
  std::string hash;
};

Result<ClaimOutcome>
claim_body(Connection &db,
           const accounts::authority::ActiveAccountAuthority &authority,
           crypto::ContinuityKeyStore &store) {
  const std::string &account = authority.owner_account_ref;
  const std::string now = now_rfc3339();
  auto bind = db.execute("UPDATE ondova_legacy_account_claims SET "
                         "claimed_account_ref = ?1, status = 'importing', "
                         "started_at = COALESCE(started_at, ?2), updated_at = "
                         "?2 WHERE claim_id = 'legacy-v8' AND "
                         "claimable_account_ref = ?1 AND (claimed_account_ref "
                         "IS NULL OR claimed_account_ref = ?1) AND "
                         "status IN ('pending', 'importing')",
                         account, now);
  if (!bind)
    return fail("Unable to bind Ondova legacy claim: " + bind.error());
  if (db.changes() != 1)
    return fail("Ondova legacy claim authority changed before import");

  ClaimOutcome outcome;
  LegacyClaimEntries entries;
  for (std::string_view table : CLAIMED_TABLES) {
    const std::int64_t inserted =
        TRY(claim_legacy_table_for_authority(db, table, account));
    outcome.rows += inserted;
    entries.emplace_back(std::string(table), inserted);
    if (table == "ondova_continuity_messages")
      TRY(canonicalize_messages(db, account, now));
    if (table == "ondova_continuity_conversations")
      outcome.rows +=
          TRY(canonicalize_conversations(db, store, account, now, entries));
    if (auto relabelled = db.execute(
            "UPDATE ondova_account_quarantine SET reason = "
            "'claimed_by_authenticated_account' WHERE source_table = ?1",
            table);
        !relabelled)
      return fail("Unable to receipt Ondova legacy claim: " +
                  relabelled.error());
    TALIX_FAILPOINT(fmt::format("legacy_claim.table_claimed.{}", table));
  }

  TRY(crypto::reseal_account_bound_ciphertext_in_transaction(db, store));
  TRY(crypto::verify_account_bound_continuity_crypto_storage_with_store(db,
                                                                        store));
  outcome.hash = legacy_claim_hash(account, entries);

  const std::string completed = now_rfc3339();
  auto complete =
      db.execute("UPDATE ondova_legacy_account_claims SET status = 'complete', "
                 "claimed_row_count = ?2, receipt_hash = ?3, "
                 "completed_at = COALESCE(completed_at, ?4), updated_at = ?4 "
                 "WHERE claim_id = 'legacy-v8' AND "
                 "claimable_account_ref = ?1 AND claimed_account_ref = ?1 AND "
                 "status = 'importing'",
                 account, outcome.rows, outcome.hash, completed);
  if (!complete)
    return fail("Unable to complete Ondova legacy claim: " + complete.error());
  if (db.changes() != 1)
    return fail("Ondova legacy claim completion lost its authority");
  TRY(accounts::authority::assert_unchanged(db, authority));
  TALIX_FAILPOINT("legacy_claim.before_commit");
  return outcome;
}

} // namespace

std::string legacy_claim_hash(std::string_view account_ref,
                              const LegacyClaimEntries &entries) {
  talix::crypto::Sha256 digest;
  const char zero = '\0';
  digest.update(std::string_view("talix.ondova.legacy-claim.v1"));
  digest.update(std::string_view(&zero, 1));
  digest.update(account_ref);
  for (const auto &[table, count] : entries) {
    digest.update(std::string_view(&zero, 1));
    digest.update(table);
    digest.update(std::string_view(&zero, 1));
    std::array<char, 8> little{};
    const auto value = static_cast<std::uint64_t>(count);
    for (std::size_t i = 0; i < little.size(); ++i)
      little[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    digest.update(std::string_view(little.data(), little.size()));
  }
  const auto bytes = digest.finish();
  return talix::crypto::hex_lower(
      talix::crypto::ByteView(bytes.data(), bytes.size()));
}

namespace {

// Removes the account's summary rows that are still the untouched seeded
// default (no text, no details) where a legacy row of the same id is about to
// be claimed. A summary the account has written itself is kept, and the
// legacy row then yields to it as every other collision does.
Result<void> release_seeded_summary(Connection &db, std::string_view legacy,
                                    std::string_view account_ref) {
  const std::string sql =
      fmt::format("DELETE FROM {} WHERE owner_account_ref = ?1 AND summary_md "
                  "= '' AND detailed_json = '{{}}' "
                  "AND id IN (SELECT id FROM {})",
                  SEEDED_SUMMARY_TABLE, legacy);
  if (auto done = db.execute(sql, account_ref); !done)
    return fail(
        fmt::format("Unable to claim Ondova legacy user data from {}: {}",
                    legacy, done.error()));
  return {};
}

} // namespace

Result<std::int64_t>
claim_legacy_table_for_authority(Connection &db, std::string_view table,
                                 std::string_view account_ref) {
  const std::string legacy = fmt::format("{}_legacy_v8", table);
  const auto current = TRY(sqlite_table_columns(db, table));
  const auto old = TRY(sqlite_table_columns(db, legacy));
  const auto schema_error = [&] {
    return fail(fmt::format(
        "Ondova legacy claim schema for {} requires explicit repair", table));
  };
  if (current.empty())
    return schema_error();
  std::vector<std::string> copied;
  std::size_t owners = 0;
  for (const std::string &column : current) {
    if (column == OWNER_COLUMN) {
      ++owners;
      continue;
    }
    if (!is_plain_name(column))
      return schema_error();
    copied.push_back(column);
  }
  if (owners != 1 || old.size() != copied.size())
    return schema_error();
  for (const std::string &column : old)
    if (column == OWNER_COLUMN || !is_plain_name(column))
      return schema_error();
  for (const std::string &column : copied)
    if (std::find(old.begin(), old.end(), column) == old.end())
      return schema_error();

  if (table == SEEDED_SUMMARY_TABLE)
    TRY(release_seeded_summary(db, legacy, account_ref));

  // Every name was checked above to be plain ASCII letters, digits and '_'.
  std::string names;
  std::string sources;
  for (const std::string &column : copied) {
    names += (names.empty() ? "" : ", ") + column;
    sources += (sources.empty() ? "legacy." : ", legacy.") + column;
  }
  const std::string sql =
      fmt::format("INSERT OR IGNORE INTO {} (owner_account_ref, {})\n          "
                  "   SELECT ?1, {} "
                  "FROM {} legacy",
                  table, names, sources, legacy);
  if (auto done = db.execute(sql, account_ref); !done)
    return fail(
        fmt::format("Unable to claim Ondova legacy user data from {}: {}",
                    legacy, done.error()));
  return db.changes();
}

bool legacy_conversation_stream_candidate_is_authenticated(
    Connection &db, crypto::ContinuityKeyStore &store,
    const LegacyConversationStreamCandidate &c, std::string_view account_ref) {
  crypto::ContinuityFieldBinding binding;
  binding.revision = c.revision;
  binding.entity_id = c.event_id;
  binding.entity_type = c.entity_type;
  binding.field = "envelope";
  binding.source_device_id = c.source_device_id;
  auto bytes = crypto::reveal_unbound_for_migration_with_store(
      db, store, binding, c.envelope_json);
  if (!bytes)
    return false;
  const std::string text(bytes->begin(), bytes->end());
  if (!unicode::is_valid_utf8(text))
    return false;
  auto decoded = ledger::decode_envelope_text(text);
  if (!decoded)
    return false;
  const ledger::ContinuityEventEnvelope &e = *decoded;

  const bool agrees =
      e.event_id == c.event_id && e.stream_id == c.stream_id &&
      e.entity_id == c.alias_entity_id && e.origin.account_ref == account_ref &&
      e.origin.product == c.origin_product &&
      e.origin.device_id == c.source_device_id &&
      e.origin.runtime_id == c.source_runtime_id && e.revision == c.revision &&
      e.payload.domain == c.entity_type &&
      e.payload.event_type == c.operation &&
      e.payload.event_type.starts_with("conversation.") &&
      e.payload.entity_id == e.entity_id && !e.tombstone &&
      e.integrity.content_hash == c.content_hash &&
      e.signature.algorithm == c.signature_algorithm &&
      e.signature.key_id == c.signature_key_id &&
      e.signature.value == c.signature_value &&
      c.public_key_algorithm == e.signature.algorithm &&
      c.public_key_id == e.signature.key_id;
  if (!agrees)
    return false;
  if (!e.payload.data.is_object())
    return false;
  const auto member = e.payload.data.find("conversationId");
  if (member == e.payload.data.end() || !member->is_string() ||
      member->get<std::string>() != c.conversation_id)
    return false;

  auto hash = ledger::continuity_content_hash(e);
  if (!hash || *hash != c.content_hash)
    return false;
  auto signed_text = ledger::canonical_signed_envelope(e);
  if (!signed_text)
    return false;
  auto signed_value = json::parse_strict(*signed_text);
  if (!signed_value)
    return false;
  const identity::OndovaPublicKey key{c.public_key_algorithm, c.public_key_id,
                                      c.public_key_value,
                                      c.public_key_thumbprint};
  return identity::verify_ondova_signature(key, *signed_value,
                                           c.signature_value)
      .has_value();
}

Result<std::int64_t> claim_authenticated_legacy_conversation_stream_bindings(
    Connection &db, crypto::ContinuityKeyStore &store,
    std::string_view account_ref, std::string_view conversation_id,
    std::string_view alias_entity_id, std::string_view now) {
  auto statement = db.prepare(
      "SELECT l.event_id, l.stream_id, l.source_device_id, "
      "l.source_runtime_id, l.origin_product, l.entity_type, "
      "l.operation, l.revision, l.content_hash, l.signature_algorithm, "
      "l.signature_key_id, l.signature_value, "
      "l.envelope_json, d.public_key_algorithm, d.public_key_id, "
      "d.public_key_value, d.public_key_thumbprint "
      "FROM ondova_continuity_ledger l JOIN ondova_trusted_devices_legacy_v8 d "
      "ON d.device_id = l.source_device_id AND d.public_key_id = "
      "l.signature_key_id "
      "WHERE l.owner_account_ref = ?1 AND l.entity_id = ?2 "
      "ORDER BY l.revision DESC, l.stream_sequence DESC, l.event_id DESC");
  if (!statement)
    return fail("Unable to prepare legacy stream binding verification: " +
                statement.error());
  if (auto bound = statement->bind_all(account_ref, alias_entity_id); !bound)
    return fail("Unable to read legacy stream binding candidates: " +
                bound.error());
  // Every candidate is read before the first is checked.
  auto candidates = statement->query_all(
      [&](const Statement &row) -> Result<LegacyConversationStreamCandidate> {
        for (int column = 0; column < 17; ++column)
          if (row.is_null(column))
            return fail("a candidate column is NULL");
        LegacyConversationStreamCandidate c;
        c.conversation_id = std::string(conversation_id);
        c.alias_entity_id = std::string(alias_entity_id);
        c.event_id = row.column_text(0);
        c.stream_id = row.column_text(1);
        c.source_device_id = row.column_text(2);
        c.source_runtime_id = row.column_text(3);
        c.origin_product = row.column_text(4);
        c.entity_type = row.column_text(5);
        c.operation = row.column_text(6);
        c.revision = row.column_int64(7);
        c.content_hash = row.column_text(8);
        c.signature_algorithm = row.column_text(9);
        c.signature_key_id = row.column_text(10);
        c.signature_value = row.column_text(11);
        c.envelope_json = row.column_text(12);
        c.public_key_algorithm = row.column_text(13);
        c.public_key_id = row.column_text(14);
        c.public_key_value = row.column_text(15);
        c.public_key_thumbprint = row.column_text(16);
        return c;
      });
  if (!candidates)
    return fail("Unable to collect legacy stream binding candidates: " +
                candidates.error());

  std::int64_t inserted = 0;
  bool any_authenticated = false;
  for (const LegacyConversationStreamCandidate &c : *candidates) {
    if (!legacy_conversation_stream_candidate_is_authenticated(db, store, c,
                                                               account_ref))
      continue;
    any_authenticated = true;
    auto done = db.execute(
        "INSERT OR IGNORE INTO ondova_continuity_conversation_stream_bindings "
        "(owner_account_ref, "
        "conversation_id, stream_id, source_event_id, "
        "source_event_content_hash, source_entity_id, verified_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        account_ref, conversation_id, c.stream_id, c.event_id, c.content_hash,
        alias_entity_id, now_rfc3339());
    if (!done)
      return fail("Unable to preserve authenticated legacy stream binding: " +
                  done.error());
    inserted += db.changes();
  }
  if (!any_authenticated) {
    auto done = db.execute(
        "INSERT INTO ondova_account_quarantine (source_table, source_key, "
        "reason, quarantined_at) VALUES "
        "('ondova_continuity_conversations_legacy_v8', ?1 || ':' || ?2, "
        "'legacy_conversation_stream_binding_unverified', ?3) ON CONFLICT "
        "(source_table, source_key) DO UPDATE "
        "SET reason = excluded.reason, quarantined_at = "
        "excluded.quarantined_at",
        account_ref, conversation_id, now);
    if (!done)
      return fail("Unable to quarantine unverified legacy stream binding: " +
                  done.error());
  }
  return inserted;
}

Result<OndovaLegacyClaimReceipt> claim_legacy_user_data_for_authority(
    Connection &db,
    const accounts::authority::ActiveAccountAuthority &authority,
    crypto::ContinuityKeyStore &backing) {
  TRY(accounts::authority::assert_unchanged(db, authority));
  const std::string &account = authority.owner_account_ref;
  const auto state = TRY(read_state(db));
  if (!state)
    return fail("Ondova legacy claim state is missing; repair is required");
  if (state->status == "no_data")
    return OndovaLegacyClaimReceipt{account, legacy_claim_hash(account, {}), 0,
                                    true};
  if (!state->claimable || *state->claimable != account)
    return fail(std::string(PENDING_MISMATCH));
  if (state->claimed && *state->claimed != account)
    return fail(std::string(BOUND_TO_ANOTHER));
  if (state->status == "complete") {
    if (!state->receipt_hash)
      return fail("Ondova legacy claim completion receipt is missing; repair "
                  "is required");
    if (state->row_count < 0)
      return fail("Ondova legacy claim row count is invalid");
    return OndovaLegacyClaimReceipt{account, *state->receipt_hash,
                                    state->row_count, true};
  }
  if (state->status != "pending" && state->status != "importing")
    return fail(std::string(EXPLICIT_REPAIR));

  // One claim is one operation: each data key is read from the keyring once.
  crypto::OperationKeyCache store(backing);
  auto transaction = storage::Transaction::begin(db);
  if (!transaction)
    return fail("Unable to begin Ondova legacy claim: " + transaction.error());
  // Every failure below rolls the whole claim back (the Transaction's
  // destructor), the state row included.
  const ClaimOutcome outcome = TRY(claim_body(db, authority, store));
  // A failed COMMIT is rolled back before it returns, so a busy COMMIT never
  // leaves the claim's transaction open on the connection.
  if (auto committed = transaction->commit(); !committed)
    return fail("Unable to commit Ondova legacy claim: " + committed.error());
  return OndovaLegacyClaimReceipt{account, outcome.hash, outcome.rows, false};
}

Result<void> claim_legacy_user_data_for_authority(
    storage::Connection *database,
    const accounts::authority::ActiveAccountAuthority &authority) {
  if (database == nullptr)
    return {};
  crypto::OsContinuityKeyStore store;
  TRY(claim_legacy_user_data_for_authority(*database, authority, store));
  return {};
}

} // namespace talix::ondova::migrations
