// The bridge frame with a domain of the test's own on the real ledger,
// projection and keyring: a record is published once per material text
// whatever its content, an account change discovered just before the
// commit discards the whole run, and inside a caller's transaction (the
// served pull) a failing run undoes only its own work.
#include <gtest/gtest.h>

#include <functional>

#include "accounts/account_authority.h"
#include "fixture.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/ledger/hashing.h"
#include "ondova/projection/domains.h"

namespace talix::ondova::bridge {
namespace continuity_bridge_test {

using projection_testing::ProjectionTest;

// Project records named by material text; `on_material` runs before each
// record is looked at.
class TestDomain final : public BridgeDomain {
public:
    std::vector<std::string> materials;
    std::string title = "Title";
    std::function<Result<void>(std::size_t)> on_material;

    std::size_t size() const override { return materials.size(); }
    Result<std::optional<std::string>> material(std::size_t index) override {
        if (on_material) TRY(on_material(index));
        return std::optional<std::string>(materials[index]);
    }
    Result<BridgeEvent> event(std::size_t index, std::string_view) override {
        const std::string id = "project.frame." + std::to_string(index);
        BridgeEvent event;
        event.hlc.wall_time = "2026-03-01T10:00:00Z";
        event.occurred_at = "2026-03-01T10:00:00Z";
        event.entity_id = id;
        event.correlation_id = id;
        event.payload.domain = "projects";
        event.payload.event_type = "project.upserted";
        event.payload.entity_id = id;
        event.payload.data = {{"projectId", id}, {"title", title}, {"status", "active"}};
        event.received_at = "2026-03-01T10:00:00Z";
        return event;
    }
};

class BridgeFrame : public ProjectionTest {
protected:
    void SetUp() override {
        ProjectionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(communications::ensure_projects_table(db()));
        auto signing = load_bridge_signing(db());
        ASSERT_TRUE(signing) << signing.error();
        m_signing.emplace(std::move(*signing));
        auto authority = accounts::authority::active(db());
        ASSERT_TRUE(authority) << authority.error();
        m_authority = *authority;
    }

    Result<std::uint64_t> run(TestDomain& domain) {
        crypto::OsContinuityKeyStore keyring;
        crypto::OperationKeyCache keys(keyring);
        BridgeSigner signer(*m_signing);
        const BridgeRun frame{.db = db(),
                              .keys = keys,
                              .signing = signer,
                              .authority = m_authority,
                              .stream_id = "stream.frame.account.42",
                              .event_id_prefix = "event.talix.frame.",
                              .begin_prefix = "Unable to begin frame: ",
                              .commit_prefix = "Unable to commit frame: "};
        return materialize_bridge_events(frame, domain);
    }

    std::int64_t ledger_rows() { return count("SELECT COUNT(*) FROM ondova_continuity_ledger"); }

    std::optional<BridgeSigning> m_signing;
    accounts::authority::ActiveAccountAuthority m_authority;
};

TEST_F(BridgeFrame, ARecordIsPublishedOncePerMaterialTextWhateverItsContent) {
    TestDomain domain;
    domain.materials = {"one", "two"};
    const auto first = run(domain);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 2u);
    EXPECT_EQ(text("SELECT event_id FROM ondova_continuity_ledger WHERE stream_sequence = 1"),
              "event.talix.frame." + ledger::continuity_hash("one").substr(0, 24));
    // Another content under the same material texts: the stored hashes
    // differ, and nothing is appended.
    domain.title = "Another title";
    const auto second = run(domain);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, 0u);
    EXPECT_EQ(ledger_rows(), 2);
}

TEST_F(BridgeFrame, AnAccountChangeFoundBeforeTheCommitDiscardsTheRun) {
    TestDomain domain;
    // The third record twice: the second time it is skipped, so the change
    // of account comes after every write of the run.
    domain.materials = {"one", "two", "three", "three"};
    domain.on_material = [&](std::size_t index) -> Result<void> {
        if (index == 3) TRY(db().exec("UPDATE ondova_account_authority SET authority_revision = authority_revision + 1"));
        return {};
    };
    const auto changed = run(domain);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), accounts::authority::AUTHORITY_CHANGED);
    EXPECT_EQ(ledger_rows(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);

    domain.on_material = nullptr;
    const auto rerun = run(domain);
    ASSERT_TRUE(rerun) << rerun.error();
    EXPECT_EQ(*rerun, 3u);
}

TEST_F(BridgeFrame, InsideTheCallersTransactionAFailingRunUndoesOnlyItsOwnWork) {
    ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(db().exec("INSERT INTO projects (id, name, kind, status, updated_at) VALUES ('project.caller', "
                          "'Caller', 'code', 'active', '2026-03-01T09:00:00Z')"));
    TestDomain failing;
    failing.materials = {"one", "two"};
    failing.on_material = [](std::size_t index) -> Result<void> {
        if (index == 1) return fail("record two is invalid");
        return {};
    };
    const auto refused = run(failing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "record two is invalid");
    EXPECT_FALSE(db().is_autocommit());
    EXPECT_EQ(ledger_rows(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);

    TestDomain good;
    good.materials = {"one", "two"};
    const auto published = run(good);
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(*published, 2u);
    ASSERT_TRUE(db().exec("COMMIT"));
    EXPECT_EQ(ledger_rows(), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 3);
}

}  // namespace continuity_bridge_test
}  // namespace talix::ondova::bridge
