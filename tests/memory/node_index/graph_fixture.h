// A real memory ledger seeded with records of every visibility, and edges,
// for the graph, index and brain tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "../ledger/fixture.h"
#include "base/secret.h"
#include "memory/cipher/field_cipher.h"
#include "memory/node/graph_types.h"

namespace talix::memory::graph_testing {

class GraphLedgerTest : public ledger::testing_support::LedgerFileTest {
protected:
    std::optional<ledger::MemoryStore> m_store;
    std::shared_ptr<cipher::Aes256GcmMemoryFieldCipher> m_cipher;
    int m_events = 0;

    void SetUp() override {
        LedgerFileTest::SetUp();
        m_store.emplace(open_store());
        SecretBuffer key(cipher::FIELD_KEY_SIZE);
        for (std::size_t i = 0; i < key.size(); ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(i);
        auto made = cipher::Aes256GcmMemoryFieldCipher::from_key("key.memory.fields.test", std::move(key));
        ASSERT_TRUE(made) << made.error();
        m_cipher = *made;
    }

    ledger::MemoryStore& store() { return *m_store; }
    storage::Connection& db() { return m_store->connection(); }

    // Writes a standard record updated at `at`, shaped by `shape`.
    void put(const std::string& id, const std::string& at,
             const std::function<void(types::MemoryRecord&)>& shape = {}) {
        auto record = ledger::testing_support::valid_record(id, "event.seed." + std::to_string(++m_events));
        record.created_at = record.updated_at = record.hlc.wall_time = record.provenance.captured_at = at;
        if (shape) shape(record);
        const bool sensitive = record.field_classification == types::MemoryFieldClassification::sensitive;
        auto written = sensitive ? m_store->write_sensitive(record, 0, *m_cipher) : m_store->write(record, 0);
        ASSERT_TRUE(written) << id << ": " << written.error();
    }

    void sql(const std::string& statement) {
        auto done = db().exec(statement);
        ASSERT_TRUE(done) << statement << ": " << done.error();
    }

    void edge(const std::string& type, const std::string& from, const std::string& to, const std::string& at,
              json::Value payload = json::Value::object()) {
        auto id = store().upsert_node_edge(type, from, to, payload, at);
        ASSERT_TRUE(id) << id.error();
    }
};

inline std::string at_minute(int minute) {
    return "2025-05-01T10:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":00Z";
}

}  // namespace talix::memory::graph_testing
