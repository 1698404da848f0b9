// The legacy account claim over a real upgraded workspace database and the
// real keyring: rows written before account scoping (sealed by version 7,
// moved aside by version 8) are claimed once by the account that was active
// at the upgrade, with canonical message and conversation identities, a
// stream binding only where a signed legacy event proves it, values resealed
// to the account, and a receipt hash that Python recomputes from its byte
// format. Refused claims write nothing; a failure inside rolls back all.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "../ledger/envelope_fixture.h"
#include "accounts/account_authority.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "ondova/at_rest/account_binding.h"
#include "ondova/at_rest/fixture.h"
#include "ondova/crypto/errors.h"
#include "ondova/ledger/records.h"
#include "ondova/legacy_claim/claim.h"
#include "ondova/sync/ledger/store.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"

namespace talix::ondova::at_rest_testing {
namespace claim_test {

using migrations::OndovaLegacyClaimReceipt;

constexpr const char *ACCOUNT = "account.42";

// The signed conversation event of the legacy phone: it proves that
// conversation conv-1, known under the alias ent-conv-1, is stream.phone.
ledger::ContinuityEventEnvelope conversation_event() {
  auto e = ledger::testing::sample_envelope(3);
  e.event_id = "evt-3";
  e.entity_id = "ent-conv-1";
  e.revision = 4;
  e.payload.domain = "conversations";
  e.payload.event_type = "conversation.updated";
  e.payload.entity_id = "ent-conv-1";
  e.payload.data = json::Value::object();
  e.payload.data["conversationId"] = "conv-1";
  ledger::testing::seal(e, ledger::testing::test_seed());
  return e;
}

class LegacyClaimTest : public AtRestTest {
public:
  void SetUp() override {
    AtRestTest::SetUp();
    plant_plaintext();
    plant_signed_conversation_event();
    auto v7 = run_v7();
    ASSERT_TRUE(v7.has_value()) << v7.error();
    auto applied = migrations::apply(db(), &m_migration);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    auto authority = accounts::authority::active(db());
    ASSERT_TRUE(authority.has_value()) << authority.error();
    m_authority = *authority;
    ASSERT_EQ(m_authority.owner_account_ref, ACCOUNT);
  }

  void exec(const std::string &sql) {
    auto done = db().exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
  }

  Result<OndovaLegacyClaimReceipt> claim() {
    return migrations::claim_legacy_user_data_for_authority(db(), m_authority,
                                                            m_store);
  }

  // What a claim may change: the claim row, the account-scoped rows and the
  // quarantine.
  std::string observable_state() {
    std::string out;
    for (const char *sql :
         {"SELECT quote(claimed_account_ref) || status || claimed_row_count || "
          "quote(receipt_hash) || "
          "quote(started_at) FROM ondova_legacy_account_claims",
          "SELECT COUNT(*) FROM ondova_continuity_ledger",
          "SELECT COUNT(*) FROM ondova_continuity_messages",
          "SELECT COUNT(*) FROM ondova_continuity_conversations",
          "SELECT COUNT(*) FROM ondova_continuity_conversation_stream_bindings",
          "SELECT group_concat(source_table || source_key || reason, ';') FROM "
          "(SELECT * FROM "
          "ondova_account_quarantine ORDER BY source_table, source_key)"}) {
      out += text(sql).value_or("NULL");
      out += "|";
    }
    return out;
  }

  accounts::authority::ActiveAccountAuthority m_authority;

private:
  void plant_signed_conversation_event() {
    const auto e = conversation_event();
    const std::string envelope = ledger::to_direct_text(e).value();
    auto done = db().execute(
        "INSERT INTO ondova_continuity_ledger (event_id, source_device_id, "
        "source_runtime_id, origin_product, "
        "stream_id, stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, "
        "occurred_at, entity_id, entity_type, "
        "operation, revision, tombstone, correlation_id, causation_id, "
        "payload_json, content_hash, "
        "signature_algorithm, signature_key_id, signature_value, "
        "envelope_json, received_at) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6, 'w', 0, 'n', 't', ?7, ?8, ?9, ?10, 0, 'c', 'c', "
        "'{\"data\":{}}', ?11, ?12, ?13, ?14, ?15, "
        "'t')",
        e.event_id, e.origin.device_id, e.origin.runtime_id, e.origin.product,
        e.stream_id, e.stream_sequence, e.entity_id, e.payload.domain,
        e.payload.event_type, e.revision, e.integrity.content_hash,
        e.signature.algorithm, e.signature.key_id, e.signature.value, envelope);
    ASSERT_TRUE(done.has_value()) << done.error();

    const std::string seed = ledger::testing::test_seed();
    const auto public_key =
        talix::crypto::ed25519_public_key(talix::crypto::as_bytes(seed))
            .value();
    const talix::crypto::ByteView key(public_key.data(), public_key.size());
    auto device =
        db().execute("INSERT INTO ondova_trusted_devices (trust_id, device_id, "
                     "display_name, product, kind, platform, "
                     "public_key_algorithm, public_key_id, public_key_value, "
                     "public_key_thumbprint, runtime_id, runtime_kind, "
                     "runtime_version, runtime_agent_ids_json, scopes_json, "
                     "state, trust_revision, trusted_at, "
                     "trusted_by_device_id) VALUES ('trust-1', 'device.phone', "
                     "'Phone', 'ondova', 'phone', 'ios', 'Ed25519', "
                     "'key.phone', ?1, ?2, 'runtime.phone', 'phone', '1', "
                     "'[]', '[]', 'trusted', 1, 't', 'device.desk')",
                     talix::crypto::base64url_encode(key),
                     talix::crypto::hex_lower(talix::crypto::sha256(key)));
    ASSERT_TRUE(device.has_value()) << device.error();
  }
};

// The receipt hash as Python computes it from the documented byte format.
std::string
python_receipt_hash(const std::string &account,
                    const std::vector<std::pair<std::string, int>> &entries) {
  std::string script =
      "import hashlib,struct,sys\n"
      "a=sys.argv[1].encode()\n"
      "d=b'talix.ondova.legacy-claim.v1'+b'\\0'+a\n"
      "for item in sys.argv[2:]:\n"
      "    t,c=item.rsplit('=',1)\n"
      "    d+=b'\\0'+t.encode()+b'\\0'+struct.pack('<Q',int(c))\n"
      "print(hashlib.sha256(d).hexdigest(),end='')\n";
  std::vector<std::string> argv = {"python3", "-c", script, account};
  for (const auto &[table, n] : entries)
    argv.push_back(fmt::format("{}={}", table, n));
  auto run = talix::test::run_command(argv, std::chrono::seconds(30),
                                      talix::test::environment_with({}));
  EXPECT_TRUE(run.has_value()) << run.error();
  return run ? run->output : std::string();
}

TEST_F(LegacyClaimTest,
       ActiveAccountClaimsOnceWithCanonicalIdentitiesAndAProvenStream) {
  EXPECT_EQ(text("SELECT status || '|' || claimable_account_ref FROM "
                 "ondova_legacy_account_claims"),
            "pending|account.42");
  auto receipt = claim();
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_FALSE(receipt->settled);
  EXPECT_EQ(receipt->account_ref, ACCOUNT);

  // Three ledger events, one entity, one message, one conversation, two
  // participants, one contact, one receipt, one conflict, two manifests,
  // and the one proven stream binding.
  const std::vector<std::pair<std::string, int>> entries = {
      {"ondova_imported_agents", 0},
      {"ondova_talix_node_summary", 0},
      {"ondova_talix_node_events", 0},
      {"ondova_talix_node_nodes", 0},
      {"ondova_talix_node_edges", 0},
      {"ondova_export_receipts", 0},
      {"ondova_continuity_ledger", 3},
      {"ondova_continuity_blob_manifests", 2},
      {"ondova_continuity_conflicts", 1},
      {"ondova_continuity_receipts", 1},
      {"ondova_continuity_entities", 1},
      {"ondova_continuity_contacts_agents", 1},
      {"ondova_continuity_conversations", 1},
      {"ondova_continuity_conversation_stream_bindings", 1},
      {"ondova_continuity_conversation_participants", 2},
      {"ondova_continuity_messages", 1},
      {"ondova_continuity_rich_message_blocks", 0},
      {"ondova_continuity_tool_cards", 0},
      {"ondova_continuity_active_thinking_cards", 0},
      {"ondova_continuity_attachments", 0},
      {"ondova_continuity_receipt_projection", 0},
  };
  EXPECT_EQ(receipt->claimed_row_count, 14);
  EXPECT_EQ(receipt->receipt_hash, python_receipt_hash(ACCOUNT, entries));
  EXPECT_EQ(text("SELECT status || '|' || claimed_account_ref || '|' || "
                 "claimed_row_count || '|' || receipt_hash "
                 "FROM ondova_legacy_account_claims"),
            fmt::format("complete|account.42|14|{}", receipt->receipt_hash));

  // Identities made canonical, the aliases kept as their source and
  // quarantined.
  EXPECT_EQ(text("SELECT entity_id || '|' || source_entity_id FROM "
                 "ondova_continuity_conversations"),
            "conv-1|ent-conv-1");
  EXPECT_EQ(text("SELECT source_entity_id FROM ondova_continuity_messages"),
            "msg-1");
  EXPECT_EQ(
      text("SELECT reason FROM ondova_account_quarantine WHERE source_table = "
           "'ondova_continuity_messages_legacy_v8' AND source_key = "
           "'account.42:msg-1'"),
      "legacy_noncanonical_entity_id_normalized");
  EXPECT_EQ(
      text("SELECT reason FROM ondova_account_quarantine WHERE source_table = "
           "'ondova_continuity_conversations_legacy_v8' AND source_key = "
           "'account.42:conv-1'"),
      "legacy_noncanonical_entity_id_normalized");
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM ondova_account_quarantine WHERE source_table = "
          "'ondova_continuity_ledger' AND reason <> "
          "'claimed_by_authenticated_account'"),
      0);
  // Only the signed event proves the stream; the unsigned one of the same alias
  // does not.
  EXPECT_EQ(text("SELECT conversation_id || '|' || stream_id || '|' || "
                 "source_event_id || '|' || source_entity_id "
                 "FROM ondova_continuity_conversation_stream_bindings WHERE "
                 "owner_account_ref = 'account.42'"),
            "conv-1|stream.phone|evt-3|ent-conv-1");

  // Every claimed value is bound to the account, and the legacy rows stay.
  auto verified =
      crypto::verify_account_bound_continuity_crypto_storage_with_store(
          db(), m_store);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE "
                  "envelope_json NOT LIKE 'talix-field:v3:%'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger_legacy_v8"),
            3);

  // A second call returns the stored receipt and writes nothing.
  const auto before = observable_state();
  auto again = claim();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->settled);
  EXPECT_EQ(again->receipt_hash, receipt->receipt_hash);
  EXPECT_EQ(again->claimed_row_count, 14);
  EXPECT_EQ(observable_state(), before);
}

// Each refused state or layout: its exact sentence, and nothing written.
TEST_F(LegacyClaimTest, RefusedClaimsWriteNothing) {
  struct Case {
    const char *name;
    const char *change;
    std::string error;
  };
  const Case cases[] = {
      {"claimable account absent",
       "UPDATE ondova_legacy_account_claims SET claimable_account_ref = NULL",
       "Ondova legacy user data remains pending: the pre-upgrade durable "
       "account does not match the authenticated "
       "account"},
      {"claimable account different",
       "UPDATE ondova_legacy_account_claims SET claimable_account_ref = "
       "'account.7'",
       "Ondova legacy user data remains pending: the pre-upgrade durable "
       "account does not match the authenticated "
       "account"},
      {"claimed by another account",
       "UPDATE ondova_legacy_account_claims SET claimed_account_ref = "
       "'account.7', "
       "status = 'importing'",
       "Ondova legacy user data is permanently bound to another account"},
      {"repair required",
       "UPDATE ondova_legacy_account_claims SET status = 'repair_required'",
       "Ondova legacy user data requires explicit repair"},
      {"complete without receipt",
       "UPDATE ondova_legacy_account_claims SET status = 'complete'",
       "Ondova legacy claim completion receipt is missing; repair is required"},
      {"complete with a negative count",
       "UPDATE ondova_legacy_account_claims SET status = 'complete', "
       "receipt_hash = 'x', claimed_row_count = -1",
       "Ondova legacy claim row count is invalid"},
      {"state row missing", "DELETE FROM ondova_legacy_account_claims",
       "Ondova legacy claim state is missing; repair is required"},
      {"extra legacy column",
       "ALTER TABLE ondova_export_receipts_legacy_v8 ADD COLUMN extra TEXT",
       "Ondova legacy claim schema for ondova_export_receipts requires "
       "explicit repair"},
      {"owner column doubled",
       "ALTER TABLE ondova_imported_agents_legacy_v8 ADD COLUMN "
       "owner_account_ref TEXT",
       "Ondova legacy claim schema for ondova_imported_agents requires "
       "explicit repair"},
      {"owner column missing",
       "CREATE TABLE scratch AS SELECT * FROM "
       "ondova_talix_node_edges_legacy_v8; DROP TABLE ondova_talix_node_edges; "
       "ALTER TABLE scratch RENAME TO ondova_talix_node_edges",
       "Ondova legacy claim schema for ondova_talix_node_edges requires "
       "explicit repair"},
      {"a plaintext value in the account's tables fails the verification",
       "INSERT INTO ondova_continuity_contacts_agents (owner_account_ref, "
       "entity_id, kind, profile_json, "
       "protected_json, source_entity_id, origin_device_id, revision, "
       "updated_at) VALUES ('account.42', 'c-9', "
       "'contact', '{}', NULL, 'c-9', 'device.talix.local', 1, 't')",
       std::string(crypto::VERIFICATION_FAILED)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    exec(c.change);
    const auto before = observable_state();
    auto refused = claim();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(observable_state(), before);
    EXPECT_TRUE(db().is_autocommit());
  }
}

TEST_F(LegacyClaimTest,
       NoDataSettlesForAnyAccountWithTheHashOfTheReferenceAlone) {
  exec("UPDATE ondova_legacy_account_claims SET status = 'no_data', "
       "claimable_account_ref = NULL");
  auto receipt = claim();
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_TRUE(receipt->settled);
  EXPECT_EQ(receipt->claimed_row_count, 0);
  EXPECT_EQ(receipt->receipt_hash, python_receipt_hash(ACCOUNT, {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), 0);
}

TEST_F(LegacyClaimTest, StaleAuthorityIsRefusedBeforeAnythingIsWritten) {
  auto stale = m_authority;
  stale.authority_revision += 1;
  const auto before = observable_state();
  auto refused =
      migrations::claim_legacy_user_data_for_authority(db(), stale, m_store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), accounts::authority::AUTHORITY_CHANGED);
  EXPECT_EQ(observable_state(), before);
}

// The claim stopped hard by a child after a claimed table or just before its
// COMMIT: reopened, nothing of it is left and the claim is pending again;
// the next attempt completes it.
TEST_F(LegacyClaimTest, HardStopInsideTheClaimLeavesItPending) {
  using talix::failpoint::Action;
  struct Stop {
    const char *failpoint;
    Action action;
  };
  const Stop stops[] = {
      {"legacy_claim.table_claimed.ondova_imported_agents", Action::exit},
      {"legacy_claim.table_claimed.ondova_continuity_ledger", Action::abort},
      {"legacy_claim.table_claimed.ondova_continuity_conversations",
       Action::exit},
      {"legacy_claim.table_claimed.ondova_continuity_receipt_projection",
       Action::abort},
      {"legacy_claim.before_commit", Action::exit},
  };
  const auto keyring_env = KeyringEnvironment::session().child_environment();
  for (const Stop &stop : stops) {
    SCOPED_TRACE(stop.failpoint);
    TearDown();
    SetUp();
    const auto before = observable_state();
    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_LEGACY_CLAIM_CRASH_HELPER),
         db_path()},
        stop.failpoint, stop.action, keyring_env);
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_EQ(observable_state(), before);
    EXPECT_EQ(text("SELECT status FROM ondova_legacy_account_claims"),
              "pending");

    auto receipt = claim();
    ASSERT_TRUE(receipt.has_value()) << receipt.error();
    EXPECT_EQ(receipt->claimed_row_count, 14);
  }
}

// Candidates that differ from the proven event in one respect each.
TEST_F(LegacyClaimTest, OnlyAFaithfulSignedEventAuthenticatesACandidate) {
  const std::string seed = ledger::testing::test_seed();
  const auto public_key =
      talix::crypto::ed25519_public_key(talix::crypto::as_bytes(seed)).value();
  const talix::crypto::ByteView key(public_key.data(), public_key.size());

  struct Case {
    const char *name;
    std::function<void(ledger::ContinuityEventEnvelope &)> change;
    bool resign;
    bool authenticated;
  };
  const Case cases[] = {
      {"faithful", [](auto &) {}, true, true},
      {"tombstone", [](auto &e) { e.tombstone = true; }, true, false},
      {"another account in origin",
       [](auto &e) { e.origin.account_ref = "account.9"; }, true, false},
      {"event type outside conversations",
       [](auto &e) { e.payload.event_type = "message.created"; }, true, false},
      {"other conversation id",
       [](auto &e) { e.payload.data["conversationId"] = "conv-2"; }, true,
       false},
      {"signature over other content",
       [](auto &e) { e.occurred_at = "2026-03-02T00:00:00Z"; }, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto e = conversation_event();
    c.change(e);
    if (c.resign)
      ledger::testing::seal(e, seed);
    crypto::ContinuityFieldBinding binding;
    binding.revision = e.revision;
    binding.entity_id = e.event_id;
    binding.entity_type = "conversations";
    binding.field = "envelope";
    binding.source_device_id = "device.phone";
    auto sealed = crypto::protect_unbound_legacy_v2_with_store(
        db(), m_store, binding, ledger::to_direct_text(e).value());
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    migrations::LegacyConversationStreamCandidate candidate{
        "conv-1",
        "ent-conv-1",
        e.event_id,
        e.stream_id,
        "device.phone",
        "runtime.phone",
        "ondova",
        "conversations",
        e.payload.event_type,
        e.revision,
        e.integrity.content_hash,
        e.signature.algorithm,
        e.signature.key_id,
        e.signature.value,
        *sealed,
        "Ed25519",
        "key.phone",
        talix::crypto::base64url_encode(key),
        talix::crypto::hex_lower(talix::crypto::sha256(key))};
    EXPECT_EQ(migrations::legacy_conversation_stream_candidate_is_authenticated(
                  db(), m_store, candidate, ACCOUNT),
              c.authenticated);
  }
}

// Start-up and sign-in seed an empty link summary for the signed-in account
// before it claims; the claim still brings the account's pre-upgrade summary
// across, while a summary the account wrote itself wins over the legacy one.
struct SeededSummaryCase {
  const char *name;
  const char *own_summary; // written by the account before the claim; null:
                           // only the seeded row
  const char *expected_summary;
  std::int64_t expected_claimed_rows;
};

class SeededSummaryClaimTest
    : public LegacyClaimTest,
      public ::testing::WithParamInterface<SeededSummaryCase> {};

TEST_P(SeededSummaryClaimTest,
       PreUpgradeSummaryReplacesOnlyTheUntouchedSeededOne) {
  const SeededSummaryCase &c = GetParam();
  exec("INSERT INTO ondova_talix_node_summary_legacy_v8 (id, summary_md, "
       "detailed_json, updated_at) VALUES "
       "('default', 'Notes from before the upgrade', "
       "'{\"topics\":[\"garden\"]}', '2026-01-02T03:04:05Z')");
  auto seeded = ledger::ensure_default_ondova_sync(db());
  ASSERT_TRUE(seeded.has_value()) << seeded.error();
  ASSERT_EQ(count("SELECT COUNT(*) FROM ondova_talix_node_summary WHERE "
                  "owner_account_ref = 'account.42' AND "
                  "summary_md = '' AND detailed_json = '{}'"),
            1);
  if (c.own_summary)
    exec(fmt::format("UPDATE ondova_talix_node_summary SET summary_md = '{}'",
                     c.own_summary));

  auto receipt = claim();
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_EQ(text("SELECT group_concat(summary_md || '|' || detailed_json, ';') "
                 "FROM ondova_talix_node_summary "
                 "WHERE owner_account_ref = 'account.42'"),
            std::string(c.expected_summary));
  EXPECT_EQ(receipt->claimed_row_count, c.expected_claimed_rows);
  // The legacy row stays where it was.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_talix_node_summary_legacy_v8"),
            1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeededSummaryClaimTest,
    ::testing::Values(
        SeededSummaryCase{
            "SeededDefaultOnly", nullptr,
            "Notes from before the upgrade|{\"topics\":[\"garden\"]}", 15},
        SeededSummaryCase{"AccountWroteItsOwn", "Written after the upgrade",
                          "Written after the upgrade|{}", 14}),
    [](const ::testing::TestParamInfo<SeededSummaryCase> &info) {
      return std::string(info.param.name);
    });

} // namespace claim_test
} // namespace talix::ondova::at_rest_testing
