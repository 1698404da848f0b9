// The ledger tests' fixture: a private folder holding a real memory database
// file, with helpers that read single values through a second connection.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "dispatcher/record_codec.h"
#include "memory/ledger/store.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::memory::ledger::testing_support {

// A standard record that passes normalization and gives a continuity event:
// revision 1, written on device.desk at 10:00:00 by agent.writer.
inline types::MemoryRecord valid_record(std::string memory_id = "memory.fact.one",
                                        std::string event_id = "event.memory.one") {
    auto record = dispatcher::read_text<types::MemoryRecord>(
        R"({"memoryId":"memory.fact.one","kind":"fact","title":"Prefers tea","markdown":"Drinks tea",)"
        R"("data":{"key":"drink"},"fieldClassification":"standard","tags":["drinks"],"links":[],)"
        R"("projectId":null,"threadId":null,"provenance":{"sourceKind":"talix_desktop_operator",)"
        R"("sourceId":"account.42","originAgentId":"agent.writer","originDeviceId":"device.desk",)"
        R"("capturedAt":"2025-05-01T10:00:00Z","evidenceRefs":[]},"confidence":0.5,"freshUntil":null,)"
        R"("assertionState":"active","correctionOf":null,"revision":1,"tombstone":false,)"
        R"("hlc":{"wallTime":"2025-05-01T10:00:00Z","counter":0,"nodeId":"device.desk"},)"
        R"("originDeviceId":"device.desk","eventId":"event.memory.one","contentHash":"",)"
        R"("createdAt":"2025-05-01T10:00:00Z","updatedAt":"2025-05-01T10:00:00Z"})");
    EXPECT_TRUE(record) << record.error();
    types::MemoryRecord out = record.value_or(types::MemoryRecord{});
    out.memory_id = std::move(memory_id);
    out.event_id = std::move(event_id);
    return out;
}

class LedgerFileTest : public ::testing::Test {
protected:
    std::optional<talix::test::TempDir> m_dir;

    void SetUp() override {
        auto dir = talix::test::TempDir::create("memory-ledger");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
    }

    std::string path() const { return m_dir->file("talix.db"); }

    MemoryStore open_store() {
        auto store = MemoryStore::open(path());
        EXPECT_TRUE(store) << store.error();
        if (!store) std::abort();
        return std::move(*store);
    }

    // A plain connection on the same file, as another process would have.
    static storage::Connection raw(const std::string& file) {
        auto db = storage::Connection::open(file);
        EXPECT_TRUE(db) << db.error();
        if (!db) std::abort();
        EXPECT_TRUE(db->apply_recipe());
        return std::move(*db);
    }

    static std::optional<std::string> text(storage::Connection& db, const std::string& sql) {
        auto row = db.query_one(sql, [](const storage::Statement& s) { return s.column_optional_text(0); });
        EXPECT_TRUE(row) << sql << ": " << row.error();
        return row && *row ? **row : std::nullopt;
    }

    static std::int64_t count(storage::Connection& db, const std::string& sql) {
        auto row = db.query_one(sql, [](const storage::Statement& s) { return s.column_int64(0); });
        EXPECT_TRUE(row && *row) << sql;
        return row && *row ? **row : -1;
    }

    static void exec(storage::Connection& db, const std::string& sql) {
        auto done = db.exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }
};

}  // namespace talix::memory::ledger::testing_support
