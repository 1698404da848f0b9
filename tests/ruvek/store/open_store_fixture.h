// Fixture of the conversation and run tests: a migrated workspace database
// file whose account.3 is the active, signed-in account, and a store opened
// for it through the real opening. Helpers queue and claim runs through the
// store's own operations and read rows back with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixture.h"
#include "ruvek/store/store.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store::testing_support {

class OpenRuvekStoreTest : public MigratedRuvekStoreTest {
protected:
    std::shared_ptr<const cipher::TalixRuvekFieldCipher> m_shared;
    std::optional<RuvekStore> m_ruvek;

    void SetUp() override {
        MigratedRuvekStoreTest::SetUp();
        ASSERT_TRUE(db().exec(
            "CREATE TABLE account_state (id TEXT PRIMARY KEY, account_id INTEGER, signed_in INTEGER);"
            "CREATE TABLE IF NOT EXISTS ondova_account_authority (id TEXT PRIMARY KEY, active_account_ref TEXT,"
            " authority_revision INTEGER NOT NULL, transition_state TEXT NOT NULL, updated_at TEXT NOT NULL);"
            "INSERT INTO account_state VALUES ('default', 3, 1);"
            "INSERT INTO ondova_account_authority VALUES ('default', 'account.3', 1, 'active', 't')"
            " ON CONFLICT DO NOTHING"));
        m_shared = std::make_shared<const cipher::TalixRuvekFieldCipher>(db_path(), m_keys);
        auto opened = open_store();
        ASSERT_TRUE(opened) << opened.error();
        m_ruvek.emplace(std::move(*opened));
    }

    Result<RuvekStore> open_store() {
        return RuvekStore::open_for_authority(
            db_path(), m_shared, {.owner_account_ref = "account.3", .account_id = 3, .authority_revision = 1});
    }

    RuvekStore& store() { return *m_ruvek; }

    std::string text(const std::string& sql) {
        auto v = db().query_one(sql, [](const storage::Statement& s) { return s.column_text(0); });
        return v && *v ? **v : "<none>";
    }
    std::int64_t count(const std::string& sql) {
        auto v = db().query_one(sql, [](const storage::Statement& s) { return s.column_int64(0); });
        return v && *v ? **v : -1;
    }
    // Row counts of every table a turn, run or tool batch writes.
    std::string footprint() {
        std::string out;
        for (const char* table : {"ruvek_conversations", "ruvek_messages", "ruvek_runs", "ruvek_tool_calls",
                                  "ruvek_receipts", "ruvek_tool_approvals", "ruvek_run_iterations"}) {
            out += std::string(table) + "=" + std::to_string(count(std::string("SELECT COUNT(*) FROM ") + table)) + " ";
        }
        return out;
    }

    types::RuvekRun queued(const std::string& request_id = "req-1", const std::string& content = "hello",
                           std::optional<std::string> conversation_id = std::nullopt) {
        auto prepared = store().prepare_turn({.content = content, .conversation_id = std::move(conversation_id),
                                              .request_id = request_id, .allow_memory_read = std::nullopt});
        EXPECT_TRUE(prepared) << prepared.error();
        if (!prepared || !std::holds_alternative<types::QueuedRun>(*prepared)) return {};
        return std::get<types::QueuedRun>(*prepared).run;
    }

    types::RuvekRun running(const std::string& request_id = "req-1") {
        const types::RuvekRun run = queued(request_id);
        auto claimed = store().claim_run(run.run_id);
        EXPECT_TRUE(claimed) << claimed.error();
        return claimed.value_or(run);
    }
};

}  // namespace talix::ruvek::store::testing_support
