// The continuity feed and the accepted standard history over a real
// database file: only accepted standard versions of records that are
// standard now, in their orders.
#include <gtest/gtest.h>

#include "fixture.h"

namespace talix::memory::ledger {
namespace history_test {

using testing_support::LedgerFileTest;
using testing_support::valid_record;
using types::MemoryRecord;

class HistoryTest : public LedgerFileTest {
protected:
    std::optional<MemoryStore> m_store;

    void SetUp() override {
        LedgerFileTest::SetUp();
        m_store.emplace(open_store());
    }

    void write(const std::string& id, const std::string& event, std::int64_t revision, const std::string& at,
               bool tombstone = false) {
        MemoryRecord record = valid_record(id, event);
        record.revision = revision;
        record.updated_at = at;
        record.tombstone = tombstone;
        auto written = m_store->write(record, std::nullopt);
        ASSERT_TRUE(written) << written.error();
    }

    std::vector<std::string> feed() {
        auto events = m_store->continuity_events();
        EXPECT_TRUE(events) << events.error();
        std::vector<std::string> ids;
        for (const auto& event : events.value_or(std::vector<hooks::MemoryContinuityEvent>{})) {
            ids.push_back(event.event_id);
        }
        return ids;
    }

    std::vector<std::string> history(std::uint64_t limit) {
        auto records = m_store->accepted_standard_history(limit);
        EXPECT_TRUE(records) << records.error();
        std::vector<std::string> ids;
        for (const auto& record : records.value_or(std::vector<MemoryRecord>{})) ids.push_back(record.event_id);
        return ids;
    }
};

TEST_F(HistoryTest, FeedAndHistoryShowOnlyAcceptedStandardVersions) {
    EXPECT_TRUE(feed().empty());
    write("memory.a", "event.a.1", 1, "2025-05-01T10:00:00Z");
    write("memory.a", "event.a.2", 2, "2025-05-01T11:00:00Z");
    write("memory.a", "event.a.3", 3, "2025-05-01T11:00:00Z");
    write("memory.b", "event.b.1", 1, "2025-05-01T11:00:00Z");
    write("memory.b", "event.b.2", 2, "2025-05-01T12:00:00Z", true);
    // A losing write and a collision never appear.
    write("memory.a", "event.a.lost", 1, "2025-05-01T13:00:00Z");
    write("memory.b", "event.b.1", 1, "2025-05-01T14:00:00Z");

    EXPECT_EQ(feed(), (std::vector<std::string>{"event.a.1", "event.a.2", "event.a.3", "event.b.1", "event.b.2"}));
    EXPECT_EQ(history(10), (std::vector<std::string>{"event.a.2", "event.b.1", "event.a.1"}));
    EXPECT_EQ(history(1), std::vector<std::string>{"event.a.2"});
    EXPECT_TRUE(history(0).empty());

    auto earlier = m_store->accepted_standard_revision("memory.a", "event.a.1");
    ASSERT_TRUE(earlier && *earlier);
    EXPECT_EQ((*earlier)->revision, 1);
    for (const auto& [memory, event] : std::vector<std::pair<std::string, std::string>>{
             {"memory.a", "event.a.3"}, {"memory.b", "event.a.1"}, {"memory.none", "event.a.1"},
             {"memory.a", "event.a.lost"}}) {
        SCOPED_TRACE(memory + " " + event);
        auto absent = m_store->accepted_standard_revision(memory, event);
        ASSERT_TRUE(absent) << absent.error();
        EXPECT_FALSE(*absent);
    }

    // A record that is no longer standard drops out with all its versions.
    exec(m_store->connection(), "UPDATE memory_records SET field_classification = 'sensitive'"
                                " WHERE memory_id = 'memory.a'");
    EXPECT_EQ(feed(), (std::vector<std::string>{"event.b.1", "event.b.2"}));
    EXPECT_EQ(history(10), std::vector<std::string>{"event.b.1"});
    EXPECT_FALSE(m_store->accepted_standard_revision("memory.a", "event.a.1").value());

    exec(m_store->connection(), "UPDATE memory_events SET continuity_json = '{}' WHERE event_id = 'event.b.1'");
    auto broken = m_store->continuity_events();
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Conversion error from type Text at index: 0, ")) << broken.error();
}

}  // namespace history_test
}  // namespace talix::memory::ledger
