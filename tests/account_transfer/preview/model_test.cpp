// The preview's pure rules: the compact JSON text and its value form, the
// three list orders, the preview hash input, the known bindings, the product
// categories, identifier quoting and the binding-column test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_transfer/known_tables.h"
#include "account_transfer/preview/category.h"
#include "account_transfer/preview/fingerprint.h"
#include "account_transfer/preview/inspect.h"
#include "account_transfer/preview/model.h"
#include "account_transfer/preview/roots.h"
#include "crypto/sha256.h"

namespace talix::account_transfer::preview {
namespace model_test {

InventoryRow row(std::string product, std::string category, std::string database, std::string table,
                 std::string column, std::string disposition = "move") {
    return InventoryRow{.product = std::move(product),
                        .category = std::move(category),
                        .disposition = std::move(disposition),
                        .database = std::move(database),
                        .table = std::move(table),
                        .binding_column = std::move(column)};
}

}  // namespace model_test

TEST(PreviewModel, CompactTextKeepsDeclaredKeysNullRevisionAndOmitsAbsentHash) {
    TransferPreview preview{.from = "account.1", .to = "account.2"};
    InventoryRow with_hash = model_test::row("Vault", "provider entries", "account.2:system/talix.db", "vault_entries",
                                             "owner_account_ref", "move/re-seal");
    with_hash.source_count = 2;
    with_hash.destination_count = 1;
    with_hash.unowned_count = 0;
    with_hash.payload_hash = "ab";
    with_hash.safe_names = {"Alpha \u00b7 Main"};
    preview.rows.push_back(with_hash);
    preview.unknown_bindings.push_back(UnknownBinding{.database = "unclaimed:x.db",
                                                      .table = "t",
                                                      .column = "account_ref",
                                                      .max_revision = "7"});
    preview.keyring_presence.push_back({"account.2:system/talix.db", "vault_entries", false});
    preview.blocked = true;
    preview.preview_hash = "h";
    EXPECT_EQ(to_compact_json(preview),
              R"({"from":"account.1","to":"account.2","rows":[{"product":"Vault","category":"provider entries",)"
              R"("disposition":"move/re-seal","database":"account.2:system/talix.db","table":"vault_entries",)"
              R"("bindingColumn":"owner_account_ref","sourceCount":2,"destinationCount":1,"unownedCount":0,)"
              R"("maxRevision":null,"payloadHash":"ab","safeNames":["Alpha · Main"]}],)"
              R"("unknownBindings":[{"database":"unclaimed:x.db","table":"t","column":"account_ref","sourceCount":0,)"
              R"("destinationCount":0,"unownedCount":0,"maxRevision":"7"}],)"
              R"("keyringPresence":[{"database":"account.2:system/talix.db","table":"vault_entries","present":false}],)"
              R"("blocked":true,"previewHash":"h"})");

    // The value form holds the same keys and values, its objects sorted.
    const json::Value value = to_json_value(preview);
    EXPECT_EQ(value, json::Value::parse(to_compact_json(preview)));
    EXPECT_FALSE(value["unknownBindings"][0].contains("payloadHash"));
    EXPECT_TRUE(value["rows"][0]["maxRevision"].is_null());
}

TEST(PreviewModel, StringEscapesOnlyQuoteBackslashAndControlCharacters) {
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"plain/path", "\"plain/path\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x7f", "\"\x7f\""},
        {"na\u00efve \u00b7 \U0001F600", "\"na\u00efve \u00b7 \U0001F600\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        std::string out;
        append_json_string(out, c.text);
        EXPECT_EQ(out, c.written);
    }
}

TEST(PreviewModel, ListOrdersAreStableByteOrder) {
    std::vector<InventoryRow> rows = {
        model_test::row("Teams", "a", "d", "t", "c"),
        model_test::row("TALIX", "a", "d", "t", "c", "first"),
        model_test::row("Zurirorer", "a", "d", "t", "c"),
        model_test::row("TALIX", "a", "d", "t", "c", "second"),
        model_test::row("TALIX", "a", "d", "t", "b"),
        model_test::row("TALIX", "a", "d", "ta", "a"),
    };
    sort_rows(rows);
    std::vector<std::string> seen;
    for (const auto& r : rows) seen.push_back(r.product + "/" + r.table + "/" + r.binding_column + "/" + r.disposition);
    EXPECT_EQ(seen, (std::vector<std::string>{"TALIX/t/b/move", "TALIX/t/c/first", "TALIX/t/c/second",
                                              "TALIX/ta/a/move", "Teams/t/c/move", "Zurirorer/t/c/move"}));

    std::vector<UnknownBinding> bindings = {{.database = "b", .table = "t", .column = "c"},
                                            {.database = "a", .table = "u", .column = "c"},
                                            {.database = "a", .table = "t", .column = "d"}};
    sort_unknown_bindings(bindings);
    EXPECT_EQ(bindings[0].table + bindings[0].column, "td");
    EXPECT_EQ(bindings[1].table, "u");
    EXPECT_EQ(bindings[2].database, "b");

    std::vector<KeyringPresence> keys = {{"a", "t", true}, {"a", "t", false}, {"a", "s", true}};
    sort_keyring_presence(keys);
    EXPECT_EQ(keys[0].table, "s");
    EXPECT_FALSE(keys[1].present);
    EXPECT_TRUE(keys[2].present);
}

TEST(PreviewModel, PreviewHashCoversAccountsAndListsOnly) {
    TransferPreview empty{.from = "account.1", .to = "account.2"};
    EXPECT_EQ(preview_hash_input(empty), R"(["account.1","account.2",[],[],[]])");
    const std::string base = *hash_preview(empty);
    EXPECT_EQ(base, crypto::sha256_hex(R"(["account.1","account.2",[],[],[]])"));

    TransferPreview flagged = empty;
    flagged.blocked = true;
    flagged.preview_hash = "something else";
    EXPECT_EQ(*hash_preview(flagged), base);

    TransferPreview one = empty;
    one.rows.push_back(model_test::row("TALIX", "a", "d", "t", "c"));
    const std::string with_row = *hash_preview(one);
    EXPECT_NE(with_row, base);
    one.rows[0].source_count = 1;
    EXPECT_NE(*hash_preview(one), with_row);
}

TEST(KnownBindings, ExactPairsOnly) {
    struct Case {
        std::string_view table;
        std::string_view column;
        bool known;
    };
    const Case cases[] = {
        {"plans", "owner_account_ref", true},
        {"plans", "account_ref", false},
        {"Plans", "owner_account_ref", false},
        {"plans ", "owner_account_ref", false},
        {"memory_legacy_claim_state", "claimed_account_ref", true},
        {"memory_legacy_claim_state", "claimable_account_ref", true},
        {"ondova_legacy_account_claims", "claimable_account_ref", true},
        {"ruvek_legacy_account_claims", "claimed_account_ref", true},
        {"vault_legacy_quarantine", "claimed_account_ref", true},
        {"vault_legacy_quarantine", "legacy_owner_account_ref", true},
        {"vault_legacy_quarantine", "owner_account_ref", false},
        {"artifact_records_v4", "owner_account_ref", true},
        {"ondova_continuity_avatar_assets_v11", "owner_account_ref", true},
        {"wiki_items", "account_ref", true},
        {"scheduler_runs", "owner_account_id", true},
        {"account_state", "account_id", true},
        {"ondova_account_authority", "active_account_ref", true},
        {"session_sources", "owner_account_ref", false},
        {"session_seals", "account_ref", false},
        {"memory_node_events", "owner_account_ref", false},
        {"", "", false},
        {"plans", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + "." + std::string(c.column));
        EXPECT_EQ(known_tables::known_binding(c.table, c.column), c.known);
    }
}

TEST(KnownBindings, EveryKnownBindingTableIsOnThePreviewList) {
    // A pair the engine knows whose table the preview does not list would be
    // reported as unknown and block every transfer holding it.
    const std::string_view tables[] = {"artifact_blob_chunks", "ondova_trusted_devices", "ruvek_tool_registry",
                                       "skills_catalog_receipts", "vault_tombstones", "runtime_agent_turns",
                                       "velmarr_remote_turns", "teams_state", "sensitivity_approval_requests",
                                       "wiki_requests", "scheduler_schedules", "vault_legacy_quarantine"};
    for (const std::string_view table : tables) {
        SCOPED_TRACE(std::string(table));
        EXPECT_TRUE(is_preview_known_table(table));
    }
    EXPECT_FALSE(is_preview_known_table("notes"));
    EXPECT_FALSE(is_preview_known_table("Plans"));
    EXPECT_TRUE(is_root_scoped_table("agents"));
    EXPECT_FALSE(is_root_scoped_table("plans"));
}

TEST(ProductCategory, ExactNamesThenPrefixesThenDefault) {
    struct Case {
        std::string_view table;
        ProductCategory expected;
    };
    const ProductCategory fallback{"TALIX", "account cache", "drop/history"};
    const ProductCategory crypto{"Ondova", "account crypto", "re-seal/history"};
    const ProductCategory operational{"Ondova", "operational continuity", "drop/reissue/history"};
    const ProductCategory content{"Ondova", "continuity content", "move/re-seal/history"};
    const ProductCategory entries{"Vault", "provider entries", "move/re-seal"};
    const Case cases[] = {
        {"vault_entries", entries},
        {"vault_device_identity", entries},
        {"vault_", entries},
        {"vault_cleanup_queue", {"Vault", "cleanup queue", "drop/history"}},
        {"ondova_continuity_avatar_assets", {"Ondova", "avatar assets", "move/history"}},
        {"ondova_continuity_avatar_assets_v11", content},
        {"ondova_continuity_crypto_keys", crypto},
        {"ondova_sealed_session", crypto},
        {"ondova_sync_state", operational},
        {"ondova_device_sessions", operational},
        {"ondova_message_dispatch", operational},
        {"ondova_continuity_served_cursors", operational},
        {"ondova_talix_node_edges", content},
        {"ondova_continuity_ledger", content},
        {"ondova_account_authority", {"TALIX", "authority", "drop/history"}},
        {"runtime_agent_settings", {"Ondova", "phone agent preference", "move"}},
        {"runtime_agent_turns", {"Ondova", "phone-run runtime agents", "drop/reconnect"}},
        // Regression: every Ruvek table was filed as coming ("move/history")
        // while the transfer moves none of them.
        {"ruvek_messages", {"Velmarr", "conversations and runtime", "stay"}},
        {"ruvek_conversation_settings", {"Velmarr", "conversations and runtime", "stay"}},
        {"ruvek_runtime_settings", {"Velmarr", "provider and runtime settings", "stay"}},
        {"openai_compatible_servers", {"Velmarr", "saved model servers", "stay"}},
        {"ruvek_runs", {"Velmarr", "runs", "history"}},
        {"velmarr_thread_bindings", {"Ondova", "Velmarr bridge", "move/history"}},
        {"velmarr_execution_policy", {"Velmarr", "execution policy", "move/history"}},
        {"skills_catalog_receipts", {"Skills", "receipts", "history"}},
        {"rule_sets", {"Skills", "packages and rules", "move/history"}},
        {"teams_performance_events", {"Teams", "attempt evidence", "history"}},
        {"teams_state", {"Teams", "team state", "move/history"}},
        {"memory_records", {"KELDA", "memory and wiki", "move/re-seal/history"}},
        {"memory_vault", {"KELDA", "legacy memory", "move/history"}},
        {"wiki_items", {"KELDA", "memory and wiki", "move/re-seal/history"}},
        {"artifact_records", {"Artifacts", "artifacts", "move/history"}},
        {"zurirorer_work_events", {"Zurirorer", "work events", "move/history"}},
        {"native_lane_settings", {"Velmarr", "native lanes", "move"}},
        {"knowledge_passages", {"TALIX", "knowledge folder index", "stay/rebuild"}},
        {"agents", {"TALIX", "workspace artifacts", "move/history"}},
        {"runtime_sessions", fallback},
        {"session_sources", fallback},
        {"provider_connections", fallback},
        {"scheduler_something", fallback},
        {"", fallback},
        {"Agents", fallback},
        {"VAULT_entries", fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table));
        EXPECT_EQ(product_category(c.table), c.expected);
    }
}

TEST(PreviewInspection, QuotingAndBindingColumnTest) {
    EXPECT_EQ(quoted("owner"), "\"owner\"");
    EXPECT_EQ(quoted("a\"b\"c"), "\"a\"\"b\"\"c\"");
    EXPECT_EQ(quoted(""), "\"\"");

    struct Case {
        std::string_view column;
        bool binding;
    };
    const Case cases[] = {
        {"owner_account_ref", true}, {"Account_Ref", true},      {"ACCOUNT_REF", true},
        {"creator_account_id", true}, {"source_account_id", true}, {"account_id", true},
        {"owner_accounts", true},     {"x_account_refs", true},   {"account", false},
        {"accountid", false},         {"owner", false},           {"owneraccount", false},
        {"account_\u00efd", false},   {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column));
        EXPECT_EQ(is_binding_column(c.column), c.binding);
    }
    // The test ignores case; the id rule does not.
    EXPECT_EQ(*owner_value("user_account_id", "account.42"), "42");
    EXPECT_EQ(*owner_value("Account_ID", "account.42"), "account.42");
    EXPECT_EQ(owner_value("owner_account_id", "account.042").error(), "account authority reference is not canonical");
}

TEST(PreviewInspection, CleanLabelDropsControlsAndCutsByCharacters) {
    EXPECT_EQ(clean_label("Ma\nin\t"), "Main");
    EXPECT_EQ(clean_label("a\u0085b\u007f"), "ab");
    EXPECT_EQ(clean_label(std::string(150, 'x')), std::string(100, 'x'));
    std::string dots;
    for (int i = 0; i < 120; ++i) dots += "\u00b7";
    EXPECT_EQ(clean_label(dots).size(), 200u);  // 100 two-byte characters
}

// The preview says what stays with the source exactly when it counted
// source rows of a table that stays.
TEST(PreviewModel, SaysRuvekDataStaysOnlyWhenTheSourceHasSome) {
    using model_test::row;
    auto messages = row("Velmarr", "conversations and runtime", "account.7:system/talix.db", "ruvek_messages",
                        "owner_account_ref", "stay");
    auto plans = row("Velmarr", "authored task plans", "account.7:system/talix.db", "plans", "owner_account_ref");
    const struct Case {
        const char* name;
        std::int64_t messages, plans;
        bool says;
    } cases[] = {
        {"conversations and plans", 73, 2, true},
        {"conversations only", 1, 0, true},
        {"plans only", 0, 2, false},
        {"nothing", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        messages.source_count = c.messages;
        plans.source_count = c.plans;
        TransferPreview preview;
        preview.rows = {messages, plans};
        const auto said = stays_with_source(preview);
        EXPECT_EQ(said.has_value(), c.says);
        if (said)
            EXPECT_EQ(*said, "Ruvek conversations, their settings and saved model servers stay with the source account.");
    }
}

}  // namespace talix::account_transfer::preview
