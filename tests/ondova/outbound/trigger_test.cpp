// The peer sync sequence on a real workspace: who rings, who does not, and
// what the pending check reads. The domain publishers and the outbox are
// the production steps except where a case puts a recording step in place
// of one whose subsystem is not built yet.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "fixture.h"
#include "ondova/export_gate/export_gate.h"
#include "ondova/outbound.h"
#include "ondova/outbound/trigger.h"
#include "storage/commit_mark.h"
#include "storage/sqlite.h"
#include "support/sql_elsewhere.h"

namespace talix::ondova::outbound::testing {
namespace trigger_test {

using Route = Standin::Route;

class TriggerTest : public DoorbellWorld {
protected:
    void SetUp() override {
        DoorbellWorld::SetUp();
        if (HasFatalFailure()) return;
        forget_quiet_background_pass();
        m_bell = doorbell();
    }

    // The production steps, counting the drain and every publisher's run,
    // ringing this test's doorbell.
    PeerSyncSteps steps() {
        PeerSyncSteps steps = production_peer_sync_steps();
        auto drains = m_drains;
        auto inner_drain = steps.drain_message_dispatch;
        steps.drain_message_dispatch = [drains, inner_drain] {
            ++*drains;
            return inner_drain();
        };
        for (auto& [name, publish] : steps.publishers) {
            auto runs = m_publisher_runs;
            publish = [runs, inner = publish](storage::Connection& db,
                                              const accounts::authority::ActiveAccountAuthority& authority) {
                ++*runs;
                return inner(db, authority);
            };
        }
        steps.doorbell = [bell = m_bell] { return std::static_pointer_cast<PeerSyncDoorbell>(bell); };
        return steps;
    }

    std::string last_reason() {
        const auto requests = standin().doorbell_requests();
        if (requests.empty()) return "";
        auto body = json::parse_strict(requests.back().body);
        return body ? (*body)["reason"].get<std::string>() : "";
    }

    std::shared_ptr<AuthenticatedPeerSyncDoorbell> m_bell;
    std::shared_ptr<std::atomic<int>> m_drains = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> m_publisher_runs = std::make_shared<std::atomic<int>>(0);
};

TEST_F(TriggerTest, SignedOutAnswersFalseWithoutTheServiceButStillDrains) {
    sign_out();
    for (auto trigger : {PeerSyncTrigger::Startup, PeerSyncTrigger::Background, PeerSyncTrigger::SyncNow,
                         PeerSyncTrigger::Exit}) {
        auto rang = run_peer_sync(trigger, std::nullopt, steps());
        ASSERT_TRUE(rang) << rang.error();
        EXPECT_FALSE(*rang);
    }
    EXPECT_EQ(m_drains->load(), 4);
    EXPECT_EQ(m_publisher_runs->load(), 0);
    EXPECT_TRUE(standin().doorbell_requests().empty());
}

TEST_F(TriggerTest, BackgroundRingsOnlyForATrustedPhoneWithSomethingPending) {
    // No trusted phone: nothing published, nothing rung.
    auto rang = run_peer_sync(PeerSyncTrigger::Background, std::nullopt, steps());
    ASSERT_TRUE(rang) << rang.error();
    EXPECT_FALSE(*rang);
    EXPECT_EQ(m_publisher_runs->load(), 0);

    // A revoked phone does not count either.
    trust_phone("device.ondova.phone.old", "revoked");
    rang = run_peer_sync(PeerSyncTrigger::Background, std::nullopt, steps());
    ASSERT_TRUE(rang) << rang.error();
    EXPECT_FALSE(*rang);
    EXPECT_EQ(m_publisher_runs->load(), 0);

    // A trusted phone with nothing pending: the publishers run, nothing rings.
    trust_phone("device.ondova.phone.one");
    rang = run_peer_sync(PeerSyncTrigger::Background, std::nullopt, steps());
    ASSERT_TRUE(rang) << rang.error();
    EXPECT_FALSE(*rang);
    EXPECT_EQ(m_publisher_runs->load(), 5);
    EXPECT_TRUE(standin().doorbell_requests().empty());

    // A desktop event the phone has no cursor for: rings "state_changed".
    desktop_event("stream.memory.account.7", 1);
    rang = run_peer_sync(PeerSyncTrigger::Background, std::nullopt, steps());
    ASSERT_TRUE(rang) << rang.error();
    EXPECT_TRUE(*rang);
    EXPECT_EQ(last_reason(), "state_changed");

    // Acknowledged up to it: quiet again.
    cursor("device.ondova.phone.one", "stream.memory.account.7", 1);
    rang = run_peer_sync(PeerSyncTrigger::Background, std::nullopt, steps());
    ASSERT_TRUE(rang) << rang.error();
    EXPECT_FALSE(*rang);
    EXPECT_EQ(standin().doorbell_requests().size(), 1u);
}

// A background pass that finds no trusted phone, after a drain that found
// nothing waiting, is remembered: the passes after it end before draining
// or reading while nobody writes the workspace. A write here or from another
// process, a drain that found work, and every tenth pass in a row make a
// pass run in full again.
TEST_F(TriggerTest, PhonelessBackgroundPassesReadNothingWhileNobodyWritesTheWorkspace) {
    auto found_nothing = std::make_shared<std::atomic<bool>>(true);
    PeerSyncSteps quiet = steps();
    quiet.drain_message_dispatch = [drains = m_drains] {
        ++*drains;
        return Result<void>{};
    };
    quiet.drain_found_nothing_at = [found_nothing](const std::string&, const storage::CommitMark&) {
        return found_nothing->load();
    };
    const auto pass = [&] {
        auto rang = run_peer_sync(PeerSyncTrigger::Background, std::nullopt, quiet);
        ASSERT_TRUE(rang) << rang.error();
        EXPECT_FALSE(*rang);
    };
    struct Case {
        const char* what;
        std::function<void()> before;
        int drains_after;
    };
    const Case cases[] = {
        {"the first pass", [] {}, 1},
        {"nothing written since", [] {}, 1},
        {"still nothing", [] {}, 1},
        {"a row written here", [&] { desktop_event("stream.memory.account.7", 1); }, 2},
        {"quiet again", [] {}, 2},
        {"a table made by another process",
         [&] {
             talix::test::commit_in_another_process(db().main_file_name(), "CREATE TABLE elsewhere (x)");
         },
         3},
        {"a drain that found work", [&] { found_nothing->store(false); }, 4},
        {"the pass after it", [] {}, 5},
        {"the drain found nothing again", [&] { found_nothing->store(true); }, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        if (HasFatalFailure()) return;
        pass();
        EXPECT_EQ(m_drains->load(), c.drains_after);
    }
    // Eight more passes read nothing; the tenth in a row reads again.
    for (int i = 0; i < 8; ++i) pass();
    EXPECT_EQ(m_drains->load(), 5);
    pass();
    EXPECT_EQ(m_drains->load(), 6);
    EXPECT_EQ(m_publisher_runs->load(), 0);
    EXPECT_TRUE(standin().doorbell_requests().empty());
}

// With a trusted phone, a background pass that published nothing and found
// nothing pending for it is remembered too, with the marks of the files its
// exports read besides the workspace (the account's memory, here a database
// of the test's own): the passes after it read nothing while neither is
// written. A write to that file here or from another process, and files not
// known yet make the next pass run in full. A pass that rings for something
// the phone has not taken is remembered as well: while nothing is written
// the passes after it read, write and send nothing, except that the ring is
// made again after a hold that grows (1 pass, 3, 7, at most 15), so a ring
// the phone missed is made good later; a write rings at the next pass.
// (The fault: with a phone that had not acknowledged, every pass re-read and
// rang again every 30 seconds with nothing new.)
TEST_F(TriggerTest, QuietBackgroundPassesWithAPhoneReadNothingWhileNothingTheyExportIsWritten) {
    trust_phone("device.ondova.phone.one");
    auto dir = talix::test::TempDir::create("ondova-outbound-elsewhere");
    ASSERT_TRUE(dir) << dir.error();
    auto other = storage::Connection::open((dir->path() / "memory.db").string());
    ASSERT_TRUE(other) << other.error();
    // As the memory database is kept: in write-ahead-log mode.
    ASSERT_TRUE(other->exec("PRAGMA journal_mode = WAL; CREATE TABLE memories (x)"));
    const std::string other_file = other->main_file_name();
    auto known = std::make_shared<std::atomic<bool>>(true);
    PeerSyncSteps quiet = steps();
    quiet.drain_message_dispatch = [drains = m_drains] {
        ++*drains;
        return Result<void>{};
    };
    quiet.drain_found_nothing_at = [](const std::string&, const storage::CommitMark&) { return true; };
    quiet.exported_elsewhere =
        [known, other_file](const accounts::authority::ActiveAccountAuthority&) -> std::optional<std::vector<std::string>> {
        if (!known->load()) return std::nullopt;
        return std::vector<std::string>{other_file};
    };
    int rings = 0;
    struct Case {
        const char* what;
        std::function<void()> before;
        bool runs;
        bool rings;
    };
    // The exports' counters came with the workspace's schema: the first
    // pass writes nothing of its own (once it made them, and a pass that
    // wrote is not trusted by the next), so the one after it is quiet.
    const Case cases[] = {
        {"the first pass", [] {}, true, false},
        {"after the first pass", [] {}, false, false},
        {"nothing written since", [] {}, false, false},
        {"still nothing", [] {}, false, false},
        {"the exported file written here", [&] { ASSERT_TRUE(other->exec("INSERT INTO memories VALUES (1)")); }, true,
         false},
        {"quiet again", [] {}, false, false},
        {"the exported file written by another process",
         [&] { talix::test::commit_in_another_process(other_file, "INSERT INTO memories VALUES (2)"); }, true, false},
        {"quiet after it", [] {}, false, false},
        {"the file written while the exported files are not known",
         [&] {
             known->store(false);
             ASSERT_TRUE(other->exec("INSERT INTO memories VALUES (3)"));
         },
         true, false},
        {"still not known", [] {}, true, false},
        {"known again", [&] { known->store(true); }, true, false},
        {"quiet once known", [] {}, false, false},
        {"a desktop event the phone has not taken", [&] { desktop_event("stream.memory.account.7", 1); }, true, true},
        // The ring over unchanged marks is held: 1 pass, then 3, then 7.
        {"still not taken, nothing written: held", [] {}, false, false},
        {"held once: rung again", [] {}, true, true},
        {"held 1 of 3", [] {}, false, false},
        {"held 2 of 3", [] {}, false, false},
        {"held 3 of 3", [] {}, false, false},
        {"rung after 3", [] {}, true, true},
        {"held again", [] {}, false, false},
        {"another event: rung at once", [&] { desktop_event("stream.memory.account.7", 2); }, true, true},
        {"held after it", [] {}, false, false},
        {"taken", [&] { cursor("device.ondova.phone.one", "stream.memory.account.7", 2); }, true, false},
        {"quiet after the phone took it", [] {}, false, false},
    };
    int drains = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        if (HasFatalFailure()) return;
        const int runs_before = m_publisher_runs->load();
        const storage::CommitMark mark_before = storage::commit_mark(db().main_file_name());
        auto rang = run_peer_sync(PeerSyncTrigger::Background, std::nullopt, quiet);
        ASSERT_TRUE(rang) << rang.error();
        EXPECT_EQ(*rang, c.rings);
        if (!c.runs) EXPECT_TRUE(storage::commit_mark(db().main_file_name()) == mark_before) << "a held pass wrote";
        if (c.runs) ++drains;
        if (c.rings) ++rings;
        EXPECT_EQ(m_drains->load(), drains);
        EXPECT_EQ(m_publisher_runs->load() > runs_before, c.runs);
        EXPECT_EQ(standin().doorbell_requests().size(), static_cast<std::size_t>(rings));
    }
}

// The pending check reads the outbox rows' plain status, never their sealed
// text: each row here holds text no key opens, which the old read of the
// whole outbox failed on.
TEST_F(TriggerTest, BackgroundRingsForAnOutboxItemStillOnItsWayWithoutOpeningTheOutbox) {
    trust_phone("device.ondova.phone.one");
    struct Case {
        std::string status;
        std::string owner;
        std::string kind;
        bool rings;
    };
    const std::string mine(OWNER);
    const Case cases[] = {
        {"queued", mine, "desktop-outbox", true},      {"pending", mine, "desktop-outbox", true},
        {"sending", mine, "desktop-outbox", true},     {"retryable", mine, "desktop-outbox", true},
        {"delivered", mine, "desktop-outbox", false},  {"acknowledged", mine, "desktop-outbox", false},
        {"failed", mine, "desktop-outbox", false},     {"sent", mine, "desktop-outbox", false},
        {"complete", mine, "desktop-outbox", false},   {"QUEUED", mine, "desktop-outbox", false},
        {"queued", "account.8", "desktop-outbox", false}, {"queued", mine, "ack", false},
    };
    std::size_t rings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + " " + c.owner + " " + c.kind);
        ASSERT_TRUE(db().exec("DELETE FROM ondova_continuity_receipts"));
        // A delivered item of the account beside the one under test, as a
        // long outbox holds many.
        insert_row("ondova_continuity_receipts", {{"owner_account_ref", "'" + mine + "'"},
                                                  {"receipt_id", "'receipt.outbox.old'"},
                                                  {"kind", "'desktop-outbox'"},
                                                  {"status", "'delivered'"},
                                                  {"receipt_json", "'not a sealed item'"}});
        insert_row("ondova_continuity_receipts", {{"owner_account_ref", "'" + c.owner + "'"},
                                                  {"receipt_id", "'receipt.outbox.1'"},
                                                  {"kind", "'" + c.kind + "'"},
                                                  {"status", "'" + c.status + "'"},
                                                  {"receipt_json", "'not a sealed item'"}});
        auto rang = run_peer_sync(PeerSyncTrigger::Background, std::nullopt, steps());
        ASSERT_TRUE(rang) << rang.error();
        EXPECT_EQ(*rang, c.rings);
        if (c.rings) {
            ++rings;
            EXPECT_EQ(last_reason(), "state_changed");
        }
        EXPECT_EQ(standin().doorbell_requests().size(), rings);
    }
}

TEST_F(TriggerTest, OtherTriggersRingWithoutATrustedPhoneUnderTheirReason) {
    struct Case {
        PeerSyncTrigger trigger;
        std::string reason;
    };
    const Case cases[] = {{PeerSyncTrigger::Startup, "wake"},
                          {PeerSyncTrigger::SyncNow, "sync_requested"},
                          {PeerSyncTrigger::OutboxEnqueued, "message_available"},
                          {PeerSyncTrigger::CloseRequested, "state_changed"},
                          {PeerSyncTrigger::Exit, "state_changed"},
                          {PeerSyncTrigger::StateChanged, "state_changed"}};
    int runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto rang = run_peer_sync(c.trigger, std::nullopt, steps());
        ASSERT_TRUE(rang) << rang.error();
        EXPECT_TRUE(*rang);
        EXPECT_EQ(last_reason(), c.reason);
        EXPECT_EQ(m_publisher_runs->load(), runs += 5);
    }
    // The caller's seed decides the ring's id.
    ASSERT_TRUE(run_peer_sync(PeerSyncTrigger::OutboxEnqueued, "message.1", steps()));
    ASSERT_TRUE(run_peer_sync(PeerSyncTrigger::OutboxEnqueued, "message.1", steps()));
    const auto requests = standin().doorbell_requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 1].idempotency_key, requests[requests.size() - 2].idempotency_key);
    EXPECT_EQ(requests.back().idempotency_key,
              build_notice(device_id(), PeerSyncTrigger::OutboxEnqueued, "message.1").client_doorbell_id);
}

TEST_F(TriggerTest, PublisherErrorStopsTheSequenceUnrung) {
    auto failing = steps();
    std::vector<std::string> ran;
    for (auto& [name, publish] : failing.publishers) {
        publish = [&ran, name = name](storage::Connection&,
                                      const accounts::authority::ActiveAccountAuthority&) -> Result<std::int64_t> {
            ran.push_back(name);
            if (name == "projects") return fail("projects continuity is unavailable");
            return std::int64_t{0};
        };
    }
    auto rang = run_peer_sync(PeerSyncTrigger::SyncNow, std::nullopt, failing);
    ASSERT_FALSE(rang);
    EXPECT_EQ(rang.error(), "projects continuity is unavailable");
    EXPECT_EQ(ran, (std::vector<std::string>{"vault", "memory", "projects"}));
    EXPECT_TRUE(standin().doorbell_requests().empty());
    // The lock was given back on the way out.
    auto guard = accounts::authority::transition();
    EXPECT_TRUE(guard) << guard.error();
}

TEST_F(TriggerTest, PublishedEventsSkipThePendingCheckAndNoDoorbellRingsNothing) {
    trust_phone("device.ondova.phone.one");
    auto publishing = steps();
    publishing.publishers.back().second = [](storage::Connection&, const accounts::authority::ActiveAccountAuthority&) {
        return Result<std::int64_t>(std::int64_t{2});
    };
    bool outbox_read = false;
    publishing.outbox_has_pending = [&outbox_read](storage::Connection&,
                                                   const accounts::authority::ActiveAccountAuthority&) {
        outbox_read = true;
        return Result<bool>(false);
    };
    auto rang = run_peer_sync(PeerSyncTrigger::Background, std::nullopt, publishing);
    ASSERT_TRUE(rang) << rang.error();
    EXPECT_TRUE(*rang);
    EXPECT_FALSE(outbox_read);

    publishing.doorbell = [] { return std::shared_ptr<PeerSyncDoorbell>(); };
    rang = run_peer_sync(PeerSyncTrigger::SyncNow, std::nullopt, publishing);
    ASSERT_TRUE(rang) << rang.error();
    EXPECT_FALSE(*rang);
    EXPECT_EQ(standin().doorbell_requests().size(), 1u);
}

TEST_F(TriggerTest, RingFailureIsTheTriggersAnswer) {
    standin().fail_next(Route::doorbell, Standin::Fault::answer(403, "{}"));
    auto rang = run_peer_sync(PeerSyncTrigger::SyncNow, std::nullopt, steps());
    ASSERT_FALSE(rang);
    EXPECT_EQ(rang.error(), "continuity doorbell was rejected (403 Forbidden)");
}

// A caller holding the transition lock would wait on itself inside the
// sequence: a debug build stops at the assertion, a release build answers
// at once without draining, publishing or ringing.
TEST_F(TriggerTest, HolderOfTheTransitionLockIsRefusedInsteadOfWaitingOnItself) {
    auto guard = accounts::authority::transition();
    ASSERT_TRUE(guard) << guard.error();
#ifdef NDEBUG
    auto rang = run_peer_sync(PeerSyncTrigger::SyncNow, std::nullopt, steps());
    ASSERT_FALSE(rang);
    EXPECT_EQ(rang.error(), SYNC_UNDER_TRANSITION_LOCK);
    EXPECT_EQ(*m_drains, 0);
    EXPECT_EQ(*m_publisher_runs, 0);
    EXPECT_TRUE(standin().doorbell_requests().empty());
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)run_peer_sync(PeerSyncTrigger::SyncNow, std::nullopt, steps()), "transition lock");
#endif
    guard->unlock();
    auto rang_after = run_peer_sync(PeerSyncTrigger::SyncNow, std::nullopt, steps());
    ASSERT_TRUE(rang_after) << rang_after.error();
    EXPECT_TRUE(*rang_after);
}

// The production steps with every publisher replaced by one that records
// its name (and fails when `failing` names it, after a write to the
// projects the failure must take back).
PeerSyncSteps recording_steps(PeerSyncSteps steps, std::vector<std::string>& ran, const std::string& failing = "") {
    for (auto& [name, publish] : steps.publishers) {
        publish = [&ran, failing, name = name](
                      storage::Connection& db,
                      const accounts::authority::ActiveAccountAuthority&) -> Result<std::int64_t> {
            ran.push_back(name);
            if (name != failing) return std::int64_t{0};
            TRY(db.exec("UPDATE projects SET name = 'rolled back'"));
            return fail(name + " continuity is unavailable");
        };
    }
    return steps;
}

// The background pass exports a gated domain only after a write to what it
// reads, from any connection: each change below, made on the test's own
// connection between two passes, runs its domain's export on the next pass
// and on that pass only. Memory keeps its own mark and is asked every time.
TEST_F(TriggerTest, BackgroundPassExportsEachChangedDomainOnceAndNothingWhileIdle) {
    trust_phone("device.ondova.phone.one");
    // The real exports: the first pass makes their tables and counters (its
    // triggers move the schema version the earlier marks hold), the second
    // takes the marks that hold from then on.
    for (int pass = 0; pass < 2; ++pass) {
        auto first = run_peer_sync(PeerSyncTrigger::Background, std::nullopt, steps());
        ASSERT_TRUE(first) << first.error();
    }
    desktop_event("stream.other.account.7", 1);
    struct Case {
        std::string name;
        std::function<void(TriggerTest&)> change;
        std::vector<std::string> runs;
    };
    const std::vector<std::string> everything = {"vault", "memory", "projects", "agents", "zurirorer"};
    const std::vector<Case> cases = {
        {"nothing changed", [](TriggerTest&) {}, {"memory"}},
        {"a vault tombstone", [](TriggerTest& t) {
             t.insert_row("vault_tombstones",
                          {{"owner_account_ref", "'account.7'"}, {"entry_id", "'vault.entry.one'"}});
         }, {"vault", "memory"}},
        {"a vault tombstone removed", [](TriggerTest& t) { ASSERT_TRUE(t.db().exec("DELETE FROM vault_tombstones")); },
         {"vault", "memory"}},
        {"a project", [](TriggerTest& t) {
             t.insert_row("projects", {{"id", "'project.one'"}, {"owner_account_ref", "'account.7'"}});
         }, {"memory", "projects"}},
        {"a project renamed", [](TriggerTest& t) { ASSERT_TRUE(t.db().exec("UPDATE projects SET name = 'two'")); },
         {"memory", "projects"}},
        {"an agent", [](TriggerTest& t) { t.insert_row("agents", {{"id", "'agent.one'"}}); }, {"memory", "agents"}},
        {"a phone's agent contact", [](TriggerTest& t) {
             t.insert_row("ondova_continuity_contacts_agents", {{"owner_account_ref", "'account.7'"}});
         }, {"memory", "agents"}},
        {"a work event", [](TriggerTest& t) {
             t.insert_row("zurirorer_work_events",
                          {{"owner_account_ref", "'account.7'"}, {"authority_kind", "'runtime_observer'"}});
         }, {"memory", "zurirorer"}},
        {"a ledger row added (not read back by any export)", [](TriggerTest& t) {
             t.desktop_event("stream.other.account.7", 2);
         }, {"memory"}},
        {"a ledger row removed (a reset stream)", [](TriggerTest& t) {
             ASSERT_TRUE(t.db().exec("DELETE FROM ondova_continuity_ledger WHERE stream_sequence = 2"));
         }, everything},
        {"the installation identity rewritten", [](TriggerTest& t) {
             ASSERT_TRUE(t.db().exec("UPDATE ondova_installation_identity SET created_at = created_at"));
         }, everything},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(*this);
        ASSERT_FALSE(HasFatalFailure());
        std::vector<std::string> ran;
        auto pass = run_peer_sync(PeerSyncTrigger::Background, std::nullopt, recording_steps(steps(), ran));
        ASSERT_TRUE(pass) << pass.error();
        EXPECT_EQ(ran, c.runs);
        ran.clear();
        pass = run_peer_sync(PeerSyncTrigger::Background, std::nullopt, recording_steps(steps(), ran));
        ASSERT_TRUE(pass) << pass.error();
        EXPECT_EQ(ran, std::vector<std::string>{"memory"}) << "the same change exported twice";
    }
    // Any other reason to sync exports in full, and what it exported counts
    // as done for the background pass after it.
    std::vector<std::string> ran;
    ASSERT_TRUE(run_peer_sync(PeerSyncTrigger::SyncNow, std::nullopt, recording_steps(steps(), ran)));
    EXPECT_EQ(ran, everything);
    ran.clear();
    ASSERT_TRUE(run_peer_sync(PeerSyncTrigger::Background, std::nullopt, recording_steps(steps(), ran)));
    EXPECT_EQ(ran, std::vector<std::string>{"memory"});
    // The start-up sync of a new process, which remembers nothing, likewise.
    listener::ExportPass::forget_all();
    ran.clear();
    ASSERT_TRUE(run_peer_sync(PeerSyncTrigger::Startup, std::nullopt, recording_steps(steps(), ran)));
    EXPECT_EQ(ran, everything);
    ran.clear();
    ASSERT_TRUE(run_peer_sync(PeerSyncTrigger::Background, std::nullopt, recording_steps(steps(), ran)));
    EXPECT_EQ(ran, std::vector<std::string>{"memory"});
}

// What the gate must not lose: an export that failed and was rolled back
// runs again on the next pass (the domains before it, committed, do not);
// a new process remembers nothing and runs every export.
TEST_F(TriggerTest, BackgroundPassRunsARolledBackExportAgainAndEverythingAfterARestart) {
    trust_phone("device.ondova.phone.one");
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(run_peer_sync(PeerSyncTrigger::Background, std::nullopt, steps()));
    insert_row("vault_tombstones", {{"owner_account_ref", "'account.7'"}, {"entry_id", "'vault.entry.one'"}});
    insert_row("projects", {{"id", "'project.one'"}, {"owner_account_ref", "'account.7'"}});

    std::vector<std::string> ran;
    auto failed = run_peer_sync(PeerSyncTrigger::Background, std::nullopt, recording_steps(steps(), ran, "projects"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "projects continuity is unavailable");
    EXPECT_EQ(ran, (std::vector<std::string>{"vault", "memory", "projects"}));
    auto kept = db().query_one("SELECT COUNT(*) FROM projects WHERE name = 'rolled back'",
                               [](const storage::Statement& row) { return row.column_int64(0); });
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->value_or(-1), 0) << "the failed export's write was kept";

    ran.clear();
    ASSERT_TRUE(run_peer_sync(PeerSyncTrigger::Background, std::nullopt, recording_steps(steps(), ran)));
    EXPECT_EQ(ran, (std::vector<std::string>{"memory", "projects"}));

    // What a new process starts with.
    listener::ExportPass::forget_all();
    ran.clear();
    ASSERT_TRUE(run_peer_sync(PeerSyncTrigger::Background, std::nullopt, recording_steps(steps(), ran)));
    EXPECT_EQ(ran, (std::vector<std::string>{"vault", "memory", "projects", "agents", "zurirorer"}));
}

TEST_F(TriggerTest, UnacknowledgedDesktopContinuityPerPhoneAndStream) {
    struct Case {
        std::string name;
        std::function<void(TriggerTest&)> arrange;
        bool pending;
    };
    const std::string memory = "stream.memory.account.7";
    const std::string projects = "stream.projects.account.7";
    const std::vector<Case> cases = {
        {"no phone, one event", [&](TriggerTest& t) { t.desktop_event(memory, 1); }, false},
        {"phone without cursor", [&](TriggerTest& t) { t.trust_phone("device.phone.a"); }, true},
        {"cursor below the event", [&](TriggerTest& t) { t.cursor("device.phone.a", memory, 0); }, true},
        {"second event above the cursor", [&](TriggerTest& t) { t.desktop_event(memory, 2); }, true},
        {"phone's own event on another stream", [&](TriggerTest& t) { t.desktop_event(projects, 1, "ondova"); },
         true},
        {"cursor at the last desktop event", [&](TriggerTest& t) {
             auto done = t.db().exec("UPDATE ondova_continuity_cursors SET last_sequence = 2");
             ASSERT_TRUE(done) << done.error();
         }, false},
        {"second phone behind", [&](TriggerTest& t) { t.trust_phone("device.phone.b"); }, true},
        {"second phone revoked", [&](TriggerTest& t) {
             auto done = t.db().exec(
                 "UPDATE ondova_trusted_devices SET state = 'revoked' WHERE device_id = 'device.phone.b'");
             ASSERT_TRUE(done) << done.error();
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        auto pending = has_unacknowledged_desktop_continuity(db(), OWNER);
        ASSERT_TRUE(pending) << pending.error();
        EXPECT_EQ(*pending, c.pending);
        auto other_account = has_unacknowledged_desktop_continuity(db(), "account.8");
        ASSERT_TRUE(other_account);
        EXPECT_FALSE(*other_account);
    }
}

TEST_F(TriggerTest, UnacknowledgedProfilePreferencesPerPhone) {
    struct Case {
        std::string name;
        std::function<void(TriggerTest&)> arrange;
        bool pending;
    };
    const std::vector<Case> cases = {
        {"a winner, no phone", [](TriggerTest& t) {
             t.insert_row("ondova_profile_preference_winners",
                          {{"owner_account_ref", "'account.7'"}, {"record_id", "'pref.voice.agent.1'"}});
         }, false},
        {"phone without receipt", [](TriggerTest& t) { t.trust_phone("device.phone.a"); }, true},
        {"phone's receipt", [](TriggerTest& t) {
             t.insert_row("ondova_profile_preference_peer_receipts", {{"owner_account_ref", "'account.7'"},
                                                                      {"device_id", "'device.phone.a'"},
                                                                      {"record_id", "'pref.voice.agent.1'"}});
         }, false},
        {"second phone without receipt", [](TriggerTest& t) { t.trust_phone("device.phone.b"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        auto pending = has_unacknowledged_profile_preferences(db(), OWNER);
        ASSERT_TRUE(pending) << pending.error();
        EXPECT_EQ(*pending, c.pending);
    }
}

}  // namespace trigger_test
}  // namespace talix::ondova::outbound::testing
