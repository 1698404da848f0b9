// What the bridge tests share over a signed-in workspace database: the
// installation identity made on first use, the published events of a
// stream as the ledger's plain columns show them, and the ledger's and the
// projection's row counts. Header only; the bridge test files derive their
// fixtures from SignedInLedgerTest.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "storage/sqlite.h"

namespace talix::ondova::bridges_testing {

// One published event as the ledger's plain columns show it.
struct Published {
    std::string event_id;
    std::int64_t sequence = 0;
    std::optional<std::string> previous;
    std::string content_hash;
    std::string entity_id;
    std::string operation;
    std::int64_t revision = 0;
    std::int64_t tombstone = 0;
    std::int64_t counter = 0;
    std::string correlation_id;
    std::string causation_id;
    std::string source_device_id;
};

class SignedInLedgerTest : public projection_testing::ProjectionTest {
protected:
    // The installation identity, made on first use (some cases need none).
    const identity::OndovaInstallationIdentity& installation() {
        if (!m_identity) {
            identity::OsOndovaSigningKeyStore store;
            auto made = identity::ensure_ondova_installation_identity_with_store(db(), store);
            EXPECT_TRUE(made) << made.error();
            if (made) m_identity = *made;
        }
        return *m_identity;
    }

    // The events of `stream`, in stream order.
    std::vector<Published> published_on(const std::string& stream) {
        auto rows = db().query_all(
            "SELECT event_id, stream_sequence, previous_event_hash, content_hash, entity_id, operation, revision, "
            "tombstone, hlc_counter, correlation_id, causation_id, source_device_id FROM ondova_continuity_ledger "
            "WHERE stream_id = ?1 ORDER BY stream_sequence",
            [](const storage::Statement& row) {
                return Published{row.column_text(0),  row.column_int64(1),  row.column_optional_text(2),
                                 row.column_text(3),  row.column_text(4),   row.column_text(5),
                                 row.column_int64(6), row.column_int64(7),  row.column_int64(8),
                                 row.column_text(9),  row.column_text(10), row.column_text(11)};
            },
            stream);
        EXPECT_TRUE(rows) << rows.error();
        return rows ? *rows : std::vector<Published>();
    }

    std::int64_t ledger_rows() { return count("SELECT COUNT(*) FROM ondova_continuity_ledger"); }
    std::int64_t entity_rows() { return count("SELECT COUNT(*) FROM ondova_continuity_entities"); }

    std::optional<identity::OndovaInstallationIdentity> m_identity;
};

}  // namespace talix::ondova::bridges_testing
