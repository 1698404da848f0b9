// The wiki tests' fixture: a real memory database file in a private folder,
// the projection context of a desktop session (with a real field cipher)
// and helpers that build mutations and count rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.h"
#include "memory/cipher/field_cipher.h"
#include "memory/ledger/store.h"
#include "memory/projection/default_wiki.h"
#include "memory/projection/projection.h"
#include "memory/wiki/store.h"
#include "support/temp_dir.h"

namespace talix::memory::wiki::testing_support {

inline constexpr std::string_view ACCOUNT = "account.42";
inline constexpr std::string_view NOW = "2025-05-01T10:00:00.000Z";

inline WikiMutation save(std::string request_id, std::string id, std::int64_t expected, std::string title,
                         std::string body = "Body", WikiKind kind = WikiKind::page,
                         std::vector<std::string> sources = {}) {
    return WikiMutation{.account_ref = std::string(ACCOUNT),
                        .request_id = std::move(request_id),
                        .id = std::move(id),
                        .expected_revision = expected,
                        .action = WikiAction::save,
                        .kind = kind,
                        .title = std::move(title),
                        .body = std::move(body),
                        .source_version_ids = std::move(sources)};
}

inline WikiMutation remove(std::string request_id, std::string id, std::int64_t expected,
                           WikiKind kind = WikiKind::page) {
    auto mutation = save(std::move(request_id), std::move(id), expected, "ignored", "ignored", kind);
    mutation.action = WikiAction::delete_;
    return mutation;
}

class WikiFileTest : public ::testing::Test {
protected:
    std::optional<talix::test::TempDir> m_dir;
    std::optional<ledger::MemoryStore> m_store;
    projection::WikiProjection m_projection;

    void SetUp() override {
        auto dir = talix::test::TempDir::create("memory-wiki");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        auto store = ledger::MemoryStore::open(m_dir->file("talix.db"));
        ASSERT_TRUE(store) << store.error();
        m_store.emplace(std::move(*store));
        SecretBuffer key(cipher::FIELD_KEY_SIZE);
        for (std::size_t i = 0; i < key.size(); ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(i);
        auto field_cipher = cipher::Aes256GcmMemoryFieldCipher::from_key("key.memory.fields.test", std::move(key));
        ASSERT_TRUE(field_cipher) << field_cipher.error();
        m_projection = projection::WikiProjection{.device_id = "device.desk",
                                                  .agent_id = "ruvek",
                                                  .field_cipher = *field_cipher};
    }

    ledger::MemoryStore& store() { return *m_store; }
    storage::Connection& db() { return m_store->connection(); }

    Result<WikiSnapshot> mutate(WikiMutation mutation, std::string_view now = NOW) {
        return projection::mutate_default_wiki(*m_store, m_projection, ACCOUNT, std::move(mutation), now);
    }

    // Applies a mutation that must succeed and returns the item afterwards.
    WikiItem saved(WikiMutation mutation) {
        const std::string id = mutation.id;
        auto snapshot = mutate(std::move(mutation));
        EXPECT_TRUE(snapshot) << snapshot.error();
        auto item = load_current(db(), ACCOUNT, id);
        EXPECT_TRUE(item && *item);
        return item && *item ? **item : WikiItem{};
    }

    std::int64_t count(const std::string& sql) {
        auto row = db().query_one(sql, [](const storage::Statement& s) { return s.column_int64(0); });
        EXPECT_TRUE(row && *row) << sql;
        return row && *row ? **row : -1;
    }

    // Row counts of the three wiki tables, the ledger and the edge table.
    std::vector<std::int64_t> table_counts() {
        return {count("SELECT COUNT(*) FROM wiki_items"), count("SELECT COUNT(*) FROM wiki_item_versions"),
                count("SELECT COUNT(*) FROM wiki_requests"), count("SELECT COUNT(*) FROM memory_records"),
                count("SELECT COUNT(*) FROM memory_node_edges")};
    }
};

}  // namespace talix::memory::wiki::testing_support
