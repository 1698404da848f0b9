// The projects bridge on a real database, the real ledger store and
// projection, and a private gnome-keyring holding the installation key and
// the continuity data keys: what this installation publishes, in which
// order, on one hash chain and only once; the runs that open no
// transaction; an invalid row stopping the run with nothing left behind;
// the title and summary cuts; the phone's projects applied and never
// published back; and a child stopped inside the transaction.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "accounts/account_authority.h"
#include "bridge_ledger_fixture.h"
#include "envelope_fixture.h"
#include "fixture.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/validation.h"
#include "ondova/projection/domains.h"
#include "ondova/projects_bridge.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/run_to_end.h"

namespace talix::ondova::projects_bridge {
namespace projects_bridge_test {

using bridges_testing::Published;

constexpr std::string_view STATUS_RULE =
    "Project status must be 2-41 lowercase letters, digits, dots, underscores, or dashes.";
constexpr const char* T1 = "2026-03-01T10:00:00Z";
constexpr const char* T2 = "2026-03-01T11:00:00Z";
constexpr const char* T3 = "2026-03-01T12:00:00Z";

// One row of the registry as a test writes it; `source` "self" stands for
// this installation's device.
struct Row {
    explicit Row(std::string row_id) : id(std::move(row_id)) {}
    Row& named(std::string value) { name = std::move(value); return *this; }
    Row& with_status(std::string value) { status = std::move(value); return *this; }
    Row& with_goal(std::optional<std::string> value) { goal = std::move(value); return *this; }
    Row& with_revision(std::int64_t value) { revision = value; return *this; }
    Row& with_tombstone(std::int64_t value) { tombstone = value; return *this; }
    Row& at(std::string value) { updated_at = std::move(value); return *this; }
    Row& from(std::optional<std::string> value) { source = std::move(value); return *this; }
    Row& owned_by(std::string value) { owner = std::move(value); return *this; }

    std::string id;
    std::string name = "Atlas";
    std::string status = "active";
    std::optional<std::string> goal;
    std::int64_t revision = 1;
    std::int64_t tombstone = 0;
    std::string updated_at = T1;
    std::optional<std::string> source = "self";
    std::string owner = "account.42";
};

std::string event_id_of(std::string_view material) {
    return "event.talix.project." + ledger::continuity_hash(material).substr(0, 24);
}

ledger::ContinuityEventEnvelope phone_project(std::string id, json::Value data, std::int64_t revision = 1) {
    return projection_testing::envelope("event.phone." + id + "." + std::to_string(revision), "projects",
                                        "project.upserted", id, std::move(data), revision);
}

json::Value phone_data(const std::string& id, std::string title = "Phone project") {
    return {{"itemId", id}, {"projectId", id}, {"title", std::move(title)}, {"status", "active"}};
}

class ProjectsBridge : public bridges_testing::SignedInLedgerTest {
protected:
    void SetUp() override {
        SignedInLedgerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(communications::ensure_projects_table(db()));
    }

    std::string stream() { return "stream.projects.account.42." + installation().device_id; }

    void add(const Row& row) {
        std::optional<std::string> source = row.source;
        if (source == "self") source = installation().device_id;
        auto added = db().execute(
            "INSERT INTO projects (id, name, kind, goal_md, status, owner_account_ref, revision, origin_device_id, "
            "source_device_id, tombstone, updated_at) VALUES (?1, ?2, 'code', ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9)",
            row.id, row.name, row.goal, row.status, row.owner, row.revision, source, row.tombstone, row.updated_at);
        ASSERT_TRUE(added) << added.error();
    }

    Result<std::int64_t> materialize() {
        const auto authority = TRY(accounts::authority::active(db()));
        return materialize_project_continuity_events_for_authority(db(), authority);
    }

    Result<void> ingest(const std::vector<ledger::ContinuityEventEnvelope>& events) {
        const auto authority = TRY(accounts::authority::active(db()));
        return ingest_project_continuity_events_for_authority(db(), events, authority);
    }

    std::vector<Published> published() { return published_on(stream()); }
};

TEST_F(ProjectsBridge, PublishesThisInstallationsRowsOnceInOrderOnOneChain) {
    add(Row("project.c").at(T2));
    add(Row("project.b").with_revision(4).at(T2));
    add(Row("project.a").with_revision(2).with_tombstone(2));
    add(Row("project.phone").from("device.phone"));
    add(Row("project.none").from(std::nullopt));
    add(Row("project.theirs").owned_by("account.7"));

    // The signing key is read from the keyring once per run, and only by a
    // run that signs (each read is a D-Bus round trip).
    auto signing_reads = identity::OsOndovaSigningKeyStore::read_count();
    auto key_reads_of_run = [&signing_reads] {
        const auto now = identity::OsOndovaSigningKeyStore::read_count();
        return now - std::exchange(signing_reads, now);
    };
    const auto first = materialize();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 3);
    EXPECT_EQ(key_reads_of_run(), 1u);
    const auto events = published();
    ASSERT_EQ(events.size(), 3u);
    // Update time first, then id; one chain from an empty stream.
    EXPECT_EQ(events[0].event_id, event_id_of(std::string("project.a:2:true:") + T1));
    EXPECT_EQ(events[1].event_id, event_id_of(std::string("project.b:4:false:") + T2));
    EXPECT_EQ(events[2].event_id, event_id_of(std::string("project.c:1:false:") + T2));
    EXPECT_FALSE(events[0].previous.has_value());
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(events[i].entity_id);
        EXPECT_EQ(events[i].sequence, static_cast<std::int64_t>(i) + 1);
        if (i > 0) {
            EXPECT_EQ(events[i].previous, events[i - 1].content_hash);
        }
        EXPECT_TRUE(ledger::is_sha256(events[i].content_hash));
    }
    EXPECT_EQ(events[0].operation, "project.tombstoned");
    EXPECT_EQ(events[0].tombstone, 1);
    EXPECT_EQ(events[0].counter, 2);
    EXPECT_EQ(events[1].operation, "project.upserted");
    EXPECT_EQ(events[1].revision, 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE entity_type = 'projects' AND "
                    "signature_algorithm = 'Ed25519' AND signature_key_id = '" +
                    installation().public_key.key_id + "' AND source_device_id = '" + installation().device_id +
                    "' AND origin_product = 'talix'"),
              3);
    // Each is projected like an accepted event.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities WHERE domain = 'projects'"), 3);

    // Nothing changed: the transaction runs and appends nothing, and no key
    // is read.
    const auto data_reads = crypto::OsContinuityKeyStore::read_count();
    const auto second = materialize();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, 0);
    EXPECT_EQ(ledger_rows(), 3);
    EXPECT_EQ(key_reads_of_run(), 0u);
    EXPECT_EQ(crypto::OsContinuityKeyStore::read_count(), data_reads);

    // A new revision is a new event that continues the chain.
    ASSERT_TRUE(db().exec("UPDATE projects SET revision = 5, updated_at = '2026-03-01T13:00:00Z' "
                          "WHERE id = 'project.b'"));
    const auto third = materialize();
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(*third, 1);
    EXPECT_EQ(key_reads_of_run(), 1u);
    const auto after = published();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].sequence, 4);
    EXPECT_EQ(after[3].previous, after[2].content_hash);
    EXPECT_EQ(after[3].event_id, event_id_of("project.b:5:false:2026-03-01T13:00:00Z"));
}

TEST_F(ProjectsBridge, ARevisionBelowOneIsSentAsOneWithTheStoredRevisionInTheEventId) {
    add(Row("project.zero").with_revision(0));
    add(Row("project.minus").with_revision(-3).at(T2));
    const auto run = materialize();
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, 2);
    const auto events = published();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event_id, event_id_of(std::string("project.zero:0:false:") + T1));
    EXPECT_EQ(events[1].event_id, event_id_of(std::string("project.minus:-3:false:") + T2));
    for (const auto& event : events) {
        SCOPED_TRACE(event.entity_id);
        EXPECT_EQ(event.revision, 1);
        EXPECT_EQ(event.counter, 0);
    }
}

TEST_F(ProjectsBridge, NothingToPublishReturnsZeroWithoutATransaction) {
    // While another connection holds the write lock, a run that began a
    // transaction would fail at once.
    ASSERT_TRUE(db().set_busy_timeout(0));
    auto other = storage::Connection::open(db_path().string());
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(other->apply_recipe());
    auto run_locked = [&] {
        EXPECT_TRUE(other->exec("BEGIN IMMEDIATE"));
        auto run = materialize();
        EXPECT_TRUE(other->exec("ROLLBACK"));
        return run;
    };

    // No identity row: nothing, and no identity is made.
    add(Row("project.phone").from("device.phone"));
    const auto without_identity = run_locked();
    ASSERT_TRUE(without_identity) << without_identity.error();
    EXPECT_EQ(*without_identity, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_installation_identity"), 0);

    // An identity but no row of this installation.
    installation();
    add(Row("project.none").from(std::nullopt));
    const auto none_own = run_locked();
    ASSERT_TRUE(none_own) << none_own.error();
    EXPECT_EQ(*none_own, 0);

    // A row of its own needs the transaction.
    add(Row("project.own"));
    const auto locked = run_locked();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "Unable to begin project continuity materialization: database is locked");
    EXPECT_EQ(ledger_rows(), 0);
    const auto published_now = materialize();
    ASSERT_TRUE(published_now) << published_now.error();
    EXPECT_EQ(*published_now, 1);
}

TEST_F(ProjectsBridge, AnInvalidRowOfThisInstallationStopsTheRunAndLeavesNothing) {
    struct Case {
        const char* name;
        Row bad;
        std::string sentence;  // empty: the run succeeds
    };
    const std::vector<Case> cases = {
        {"a capital in the id", Row("Project.one"), std::string(PROJECT_ID_NOT_CONTRACT)},
        {"an id of two bytes", Row("pr"), std::string(PROJECT_ID_NOT_CONTRACT)},
        {"a capital in the status", Row("project.bad").with_status("Active"), std::string(STATUS_RULE)},
        {"an empty status", Row("project.bad").with_status(""), "Project status is required."},
        {"a blank name", Row("project.bad").named(" \t "), std::string(PROJECT_TITLE_REQUIRED)},
        {"an update time past the event bound",
         Row("project.bad").at(std::string(T2) + std::string(300000, '0')),
         "Continuity event exceeds the bounded event size"},
        {"an invalid row of the phone is not this installation's",
         Row("Phone.Row").with_status("Active").from("device.phone"),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db().exec("DELETE FROM projects"));
        // The bad row is the third of five new ones.
        add(Row("project.good.1"));
        add(Row("project.good.2"));
        Row bad = c.bad;
        if (bad.updated_at == T1) bad.updated_at = T2;
        add(bad);
        add(Row("project.good.3").at(T3));
        add(Row("project.good.4").at(T3));
        const auto run = materialize();
        if (c.sentence.empty()) {
            ASSERT_TRUE(run) << run.error();
            EXPECT_EQ(*run, 4);
            continue;
        }
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error(), c.sentence);
        EXPECT_EQ(ledger_rows(), 0);
        EXPECT_EQ(entity_rows(), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_conflicts"), 0);
    }

    // A published row that has since become invalid stops every run, though
    // its event id is already in the ledger.
    ASSERT_TRUE(db().exec("UPDATE projects SET status = 'Active' WHERE id = 'project.good.1'"));
    const auto stopped = materialize();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), STATUS_RULE);
    EXPECT_EQ(ledger_rows(), 4);
}

TEST_F(ProjectsBridge, TitleAndSummaryAreTrimmedAndCutByCharacters) {
    const std::string e_acute = "\xc3\xa9";
    std::string two_hundred_wide;
    for (int i = 0; i < 200; ++i) two_hundred_wide += e_acute;
    add(Row("project.long").named(std::string(250, 'n')).with_goal(" " + std::string(1001, 'g') + " "));
    add(Row("project.wide").named(two_hundred_wide).with_goal("  \n "));
    add(Row("project.padded").named("  Atlas \t").with_goal("  the goal  "));
    add(Row("project.plain").with_goal(std::nullopt));
    const auto run = materialize();
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, 4);
    // The registry row is the projection of the published payload.
    EXPECT_EQ(text("SELECT name FROM projects WHERE id = 'project.long'"), std::string(200, 'n'));
    EXPECT_EQ(text("SELECT goal_md FROM projects WHERE id = 'project.long'"), std::string(1000, 'g'));
    EXPECT_EQ(text("SELECT name FROM projects WHERE id = 'project.wide'"), two_hundred_wide);
    EXPECT_FALSE(text("SELECT goal_md FROM projects WHERE id = 'project.wide'").has_value());
    EXPECT_EQ(text("SELECT name FROM projects WHERE id = 'project.padded'"), "Atlas");
    EXPECT_EQ(text("SELECT goal_md FROM projects WHERE id = 'project.padded'"), "the goal");
    EXPECT_FALSE(text("SELECT goal_md FROM projects WHERE id = 'project.plain'").has_value());
}

TEST_F(ProjectsBridge, PhoneProjectsAreAppliedInOrderAndNeverPublishedBack) {
    const auto first = phone_project("project.phone.1", phone_data("project.phone.1"));
    auto card = projection_testing::envelope("event.card", "cards", "card.upserted", "card.one",
                                             {{"cardId", "card.one"}, {"cardKind", "note"}});
    const auto applied = ingest({first, card});
    ASSERT_TRUE(applied) << applied.error();
    // The same envelope again (a replayed push): still one row as it was.
    const auto again = ingest({first});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = 'project.phone.1' AND name = 'Phone project' AND "
                    "revision = 1 AND source_device_id = 'device.phone' AND owner_account_ref = 'account.42'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);

    struct Case {
        const char* name;
        ledger::ContinuityEventEnvelope envelope;
        std::string sentence;
    };
    auto of_account = [](std::string account) {
        auto e = phone_project("project.phone.9", phone_data("project.phone.9"));
        e.origin.account_ref = std::move(account);
        return e;
    };
    auto data_without = [](std::string member) {
        auto data = phone_data("project.phone.9");
        data.erase(member);
        return phone_project("project.phone.9", std::move(data));
    };
    const std::vector<Case> cases = {
        {"another account's origin", of_account("account.7"),
         std::string(accounts::authority::OTHER_ACCOUNT)},
        {"an origin that is not canonical", of_account("account.042"),
         std::string(accounts::ref::ACCOUNT_REF_NOT_CANONICAL)},
        {"no title", data_without("title"), "continuity project requires payload.data.title"},
        {"another projectId", phone_project("project.phone.9", phone_data("project.phone.8")),
         "continuity project projectId does not match the envelope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The envelope before the bad one stays applied, the one after it is
        // never reached.
        const auto before = phone_project("project.before", phone_data("project.before"));
        const auto after_bad = phone_project("project.after", phone_data("project.after"));
        const auto refused = ingest({before, c.envelope, after_bad});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.sentence);
        EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = 'project.before'"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id IN ('project.after', 'project.phone.9')"), 0);
    }

    // The phone's projects carry its device: this installation publishes
    // only its own.
    add(Row("project.mine"));
    const auto run = materialize();
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, 1);
    const auto events = published();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].entity_id, "project.mine");
}

TEST_F(ProjectsBridge, AChangeOfAccountRefusesTheRun) {
    add(Row("project.mine"));
    const auto captured = accounts::authority::active(db());
    ASSERT_TRUE(captured) << captured.error();
    sign_in(43);
    const auto run = materialize_project_continuity_events_for_authority(db(), *captured);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), accounts::authority::AUTHORITY_CHANGED);
    const auto pushed = ingest_project_continuity_events_for_authority(
        db(), {phone_project("project.phone.1", phone_data("project.phone.1"))}, *captured);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), accounts::authority::AUTHORITY_CHANGED);
    EXPECT_EQ(ledger_rows(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = 'project.phone.1'"), 0);
}

TEST(ProjectsStreamId, IsAContractIdentifierOfAccountAndDevice) {
    const struct {
        const char* name;
        std::string account;
        std::string device;
        std::string expected;  // the id, or the sentence
        bool ok;
    } cases[] = {
        {"plain", "account.42", "device.one", "stream.projects.account.42.device.one", true},
        {"a capital in the device", "account.42", "Device.one",
         "Continuity projectsStreamId is not a contract identifier", false},
        {"longer than 128 bytes", "account.42", std::string(102, 'd'),
         "Continuity projectsStreamId is not a contract identifier", false},
        {"exactly 128 bytes", "account.42", std::string(101, 'd'),
         "stream.projects.account.42." + std::string(101, 'd'), true},
        {"an account reference that is not canonical", "account.042", "device.one",
         std::string(accounts::ref::ACCOUNT_REF_NOT_CANONICAL), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = projects_continuity_stream_id(c.account, c.device);
        ASSERT_EQ(id.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *id : id.error(), c.expected);
    }
}

TEST(ContinuityEventBounds, PayloadAndEnvelopeSizesAreTheAppendGates) {
    auto e = ledger::testing::sample_envelope(1);
    e.payload.data = {{"text", ""}};
    const std::size_t empty = ledger::to_direct_text(e.payload)->size();
    e.payload.data["text"] = std::string(ledger::MAX_PAYLOAD_BYTES - empty, 'x');
    EXPECT_TRUE(bridge::check_event_bounds(e));
    e.payload.data["text"] = std::string(ledger::MAX_PAYLOAD_BYTES - empty + 1, 'x');
    const auto payload = bridge::check_event_bounds(e);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error(), "Continuity payload exceeds the bounded payload size");
    e.payload.data["text"] = "small";
    e.occurred_at = std::string(ledger::MAX_ENVELOPE_BYTES, '0');
    const auto envelope = bridge::check_event_bounds(e);
    ASSERT_FALSE(envelope);
    EXPECT_EQ(envelope.error(), "Continuity event exceeds the bounded event size");
}

class ProjectsBridgeCrash : public ProjectsBridge {};

TEST_F(ProjectsBridgeCrash, StoppedInsideTheTransactionLeavesNothingAndTheRerunPublishesEachOnce) {
    add(Row("project.a"));
    add(Row("project.b"));
    add(Row("project.c").at(T2));
    const std::string helper = test::in_build_tree(TALIX_BRIDGES_CRASH_HELPER);
    for (const char* failpoint : {"continuity_bridge.inserted", "continuity_bridge.projected"}) {
        SCOPED_TRACE(failpoint);
        const auto stopped = test::run_to_failpoint({helper, db_path().string()}, failpoint, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        ASSERT_NO_FATAL_FAILURE(reopen());
        EXPECT_EQ(ledger_rows(), 0);
        EXPECT_EQ(entity_rows(), 0);
    }

    const auto ran = test::run_to_end({helper, db_path().string()});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, "3\n");
    const auto rerun = materialize();
    ASSERT_TRUE(rerun) << rerun.error();
    EXPECT_EQ(*rerun, 0);
    const auto events = published();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].entity_id, "project.a");
    EXPECT_EQ(events[2].entity_id, "project.c");
    EXPECT_EQ(events[2].sequence, 3);
    EXPECT_EQ(entity_rows(), 3);
}

}  // namespace projects_bridge_test
}  // namespace talix::ondova::projects_bridge
