// A workspace-like database file of its own (write-ahead log, busy time-out,
// as the workspace opens it) with the ledger's schema, and the requests the
// ledger tests append. Main test thread; header only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "zurirorer/ledger.h"
#include "zurirorer/schema.h"

namespace talix::zurirorer::testing {

inline constexpr const char* OWNER = "account.7";

class LedgerFile : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("zurirorer-ledger");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_path = m_dir->file("talix.db");
        m_db.emplace(open());
        auto schema = initialize_schema(*m_db);
        ASSERT_TRUE(schema) << schema.error();
    }

    storage::Connection open() const {
        auto db = storage::Connection::open(m_path);
        if (!db) throw std::runtime_error(db.error());
        auto mode = db->apply_recipe();
        if (!mode || *mode != "wal") throw std::runtime_error("no write-ahead log");
        return std::move(*db);
    }

    std::int64_t count(const std::string& sql) {
        auto value = m_db->query_one(sql, [](const storage::Statement& r) { return r.column_int64(0); });
        EXPECT_TRUE(value) << sql;
        return value && *value ? **value : -1;
    }
    std::optional<std::string> text(const std::string& sql) {
        auto value = m_db->query_one(sql, [](const storage::Statement& r) { return r.column_optional_text(0); });
        EXPECT_TRUE(value) << sql;
        return value && *value ? **value : std::nullopt;
    }

    static AppendWorkEventRequest request(const std::string& work_id, const std::string& key,
                                          const std::string& body_json,
                                          std::optional<std::string> occurred_at = std::nullopt) {
        auto parsed = json::parse_strict(body_json);
        if (!parsed) throw std::runtime_error(parsed.error());
        auto body = read_body(*parsed);
        if (!body) throw std::runtime_error(body.error());
        return AppendWorkEventRequest{work_id, key, std::move(occurred_at), "actor", std::move(*body)};
    }

    Result<AppendWorkEventOutcome> append(const AppendWorkEventRequest& r,
                                          EventAuthorityKind kind = EventAuthorityKind::runtime_observer,
                                          const std::string& authority_id = "actor") {
        return append_work_event(*m_db, OWNER, r, kind, authority_id);
    }

    std::optional<test::TempDir> m_dir;
    std::string m_path;
    std::optional<storage::Connection> m_db;
};

}  // namespace talix::zurirorer::testing
