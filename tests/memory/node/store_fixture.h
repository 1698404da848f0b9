// A real memory database for node memory's store operations: a private
// folder, the store opened through the ledger's migrations with a fixed
// clock, and reads through the store's own connection.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "memory/ledger/store.h"
#include "support/temp_dir.h"

namespace talix::memory::node::testing_support {

class NodeStoreTest : public ::testing::Test {
protected:
    std::optional<talix::test::TempDir> m_dir;
    std::optional<ledger::MemoryStore> m_store;

    void SetUp() override {
        auto dir = talix::test::TempDir::create("memory-node");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        auto store = ledger::MemoryStore::open(m_dir->file("talix.db"));
        ASSERT_TRUE(store) << store.error();
        m_store.emplace(std::move(*store));
        m_store->set_node_clock([] { return parse_rfc3339("2026-03-01T12:00:00Z").value(); });
    }

    ledger::MemoryStore& store() { return *m_store; }

    std::int64_t count(const std::string& sql) {
        auto row = store().connection().query_one(sql, [](const storage::Statement& s) { return s.column_int64(0); });
        EXPECT_TRUE(row && *row) << sql;
        return row && *row ? **row : -1;
    }

    std::optional<std::string> text(const std::string& sql) {
        auto row = store().connection().query_one(
            sql, [](const storage::Statement& s) { return s.column_optional_text(0); });
        EXPECT_TRUE(row) << sql << ": " << row.error();
        return row && *row ? **row : std::nullopt;
    }
};

}  // namespace talix::memory::node::testing_support
