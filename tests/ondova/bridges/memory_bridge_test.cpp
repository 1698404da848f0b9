// The memory bridge on a real workspace database, the real ledger store and
// projection, a real memory command state over its own per-account memory
// ledger, and a private gnome-keyring holding the installation key, the
// continuity data keys and the memory field key: what this installation
// publishes (its own events only, once, on one chain), the runs that publish
// nothing, an owner envelope the frame refuses or an account switch
// mid-run leaving nothing behind, the phone's memory envelopes checked in
// their order and imported, and a child stopped inside the transaction.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>

#include "accounts/account_authority.h"
#include "bridge_ledger_fixture.h"
#include "envelope_fixture.h"
#include "fixture.h"
#include "memory/commands/authority.h"
#include "memory/commands/continuity.h"
#include "memory/commands/records.h"
#include "memory/commands/state.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/baseline_reset.h"
#include "ondova/ledger/store/pull.h"
#include "ondova/memory_bridge.h"
#include "ondova/memory_bridge_domain.h"
#include "ondova/memory_bridge_payload.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/run_to_end.h"

namespace talix::ondova::memory_bridge {
namespace memory_bridge_test {

using memory::commands::MemoryCommandState;
using bridges_testing::Published;

constexpr const char* PHONE_TIME = "2026-03-01T09:15:02Z";

// The payload data of a memory the phone's Ruvek captured.
json::Value phone_data(const std::string& id, std::string title = "Phone memory") {
    return {{"memoryId", id},
            {"canonicalKind", "fact"},
            {"kind", "context"},
            {"title", std::move(title)},
            {"markdown", "From the phone"},
            {"data", {{"source", "phone"}}},
            {"tags", {"phone"}},
            {"links", json::Value::array()},
            {"provenance",
             {{"sourceKind", "phone_capture"},
              {"sourceId", "account.42"},
              {"originAgentId", "ruvek"},
              {"originDeviceId", "device.phone"},
              {"capturedAt", PHONE_TIME},
              {"evidenceRefs", json::Value::array()}}},
            {"confidence", 0.75},
            {"assertionState", "active"},
            {"createdAt", PHONE_TIME},
            {"updatedAt", PHONE_TIME}};
}

// The phone stamps its memories with its own device as the clock's node, as
// the memory ledger requires.
ledger::ContinuityEventEnvelope phone_memory(const std::string& id, json::Value data, std::int64_t revision = 1,
                                             bool tombstone = false) {
    auto envelope = projection_testing::envelope("event.phone.memory." + id + "." + std::to_string(revision), "memory",
                                        tombstone ? "memory.tombstoned" : "memory.upserted", id, std::move(data),
                                        revision, tombstone);
    envelope.hlc.node_id = envelope.origin.device_id;
    ledger::testing::seal(envelope, ledger::testing::test_seed());
    return envelope;
}

class MemoryBridge : public bridges_testing::SignedInLedgerTest {
protected:
    void SetUp() override {
        SignedInLedgerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto signing = bridge::load_bridge_signing(db());
        ASSERT_TRUE(signing) << signing.error();
        m_signing.emplace(std::move(*signing));
        m_memory = make_state();
        ASSERT_TRUE(m_memory);
        auto activated = m_memory->activate_account(42);
        ASSERT_TRUE(activated) << activated.error();
    }

    // A memory state as start-up builds it, for this installation's device;
    // the account session check always passes.
    std::shared_ptr<MemoryCommandState> make_state() {
        auto made = MemoryCommandState::production({
            .memory_root = memory_root(),
            .database_path = db_path(),
            .device_id = device(),
            .runtime_id = m_signing->identity.runtime_id,
            .session_validator = [](std::string_view) -> Result<void> { return {}; },
            .transition_lock = &m_transition,
            .field_cipher_source = {},
        });
        EXPECT_TRUE(made) << made.error();
        return made ? *made : nullptr;
    }

    std::filesystem::path memory_root() const { return m_dir->path() / "memory"; }
    const std::string& device() const { return m_signing->identity.device_id; }
    std::string stream() const { return "stream.memory.account.42." + device(); }

    accounts::authority::ActiveAccountAuthority authority() {
        auto active = accounts::authority::active(db());
        EXPECT_TRUE(active) << active.error();
        return *active;
    }

    Result<std::int64_t> materialize() {
        return materialize_memory_continuity_events_with_state(db(), m_keys, *m_signing, *m_memory, authority());
    }

    Result<void> ingest(const std::vector<ledger::ContinuityEventEnvelope>& events) {
        return ingest_memory_continuity_events_with_state(db(), *m_memory, events, authority());
    }

    // A standard memory written through the memory state, as the interface
    // writes one.
    memory::types::MemoryRecord write(std::string title, std::optional<std::string> id = std::nullopt,
                                      std::int64_t expected_revision = 0) {
        memory::types::MemoryRecordMutation mutation;
        mutation.memory_id = std::move(id);
        mutation.title = std::move(title);
        mutation.markdown = "Written on the desktop";
        mutation.field_classification = memory::types::MemoryFieldClassification::standard;
        mutation.confidence = 0.5;
        mutation.expected_revision = expected_revision;
        auto written = memory::commands::write_memory_record(*m_memory, mutation);
        EXPECT_TRUE(written) << written.error();
        return written ? written->record : memory::types::MemoryRecord{};
    }

    // The memory state's events of this installation, in its order.
    std::vector<memory::hooks::MemoryContinuityEvent> own_events() {
        auto events = memory::commands::read_continuity_events_under_authority(*m_memory, "account.42");
        EXPECT_TRUE(events) << events.error();
        std::vector<memory::hooks::MemoryContinuityEvent> own;
        for (auto& event : events ? *events : std::vector<memory::hooks::MemoryContinuityEvent>())
            if (event.source_device_id == device()) own.push_back(std::move(event));
        return own;
    }

    std::optional<memory::types::MemoryRecord> stored(const std::string& memory_id) {
        auto records = memory::commands::read_memory_records(*m_memory, true);
        EXPECT_TRUE(records) << records.error();
        for (auto& record : records ? *records : std::vector<memory::types::MemoryRecord>())
            if (record.memory_id == memory_id) return record;
        return std::nullopt;
    }

    std::vector<Published> published() { return published_on(stream()); }

    std::optional<bridge::BridgeSigning> m_signing;
    crypto::OsContinuityKeyStore m_keyring;
    crypto::OperationKeyCache m_keys{m_keyring};
    PoisonableMutex m_transition;
    std::shared_ptr<MemoryCommandState> m_memory;
};

TEST_F(MemoryBridge, PublishesThisInstallationsEventsOnceInOrderOnOneChain) {
    const auto tea = write("Prefers tea");
    write("Works late");
    write("Prefers green tea", tea.memory_id, 1);
    // The phone's memory becomes an event of the phone's device in the
    // memory ledger: never published by this installation.
    ASSERT_TRUE(ingest({phone_memory("memory.phone.one", phone_data("memory.phone.one"))}));
    const auto own = own_events();
    ASSERT_EQ(own.size(), 3u);

    const auto first = materialize();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 3);
    const auto events = published();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_FALSE(events[0].previous.has_value());
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        // The memory store's order, one chain from an empty stream.
        EXPECT_EQ(events[i].event_id, own[i].event_id);
        EXPECT_EQ(events[i].sequence, static_cast<std::int64_t>(i) + 1);
        if (i > 0) {
            EXPECT_EQ(events[i].previous, events[i - 1].content_hash);
        }
        EXPECT_TRUE(ledger::is_sha256(events[i].content_hash));
        EXPECT_EQ(events[i].entity_id, own[i].entity_id);
        EXPECT_EQ(events[i].correlation_id, own[i].entity_id);
        EXPECT_EQ(events[i].causation_id, own[i].event_id);
        EXPECT_EQ(events[i].source_device_id, device());
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE entity_type = 'memory' AND "
                    "signature_algorithm = 'Ed25519' AND signature_key_id = '" +
                    m_signing->identity.public_key.key_id + "' AND source_runtime_id = '" +
                    m_signing->identity.runtime_id + "' AND origin_product = 'talix'"),
              3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE source_device_id <> '" + device() + "'"), 0);

    // Nothing new: the run appends nothing.
    const auto second = materialize();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, 0);
    EXPECT_EQ(ledger_rows(), 3);

    // A new write continues the chain.
    write("Walks at noon");
    const auto third = materialize();
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(*third, 1);
    const auto after = published();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].sequence, 4);
    EXPECT_EQ(after[3].previous, after[2].content_hash);
}

// A pass with nothing new to publish is skipped; these are the changes a
// skip must never hide: a memory written by another connection to the same
// memory database, the stream's rows removed from the workspace ledger, and
// a pass whose transaction was rolled back.
TEST_F(MemoryBridge, ASkippedPassNeverHidesAChange) {
    write("Prefers tea");
    ASSERT_EQ(materialize().value_or(-1), 1);
    ASSERT_EQ(materialize().value_or(-1), 0);

    // Another memory state over the same memory database: its own connection.
    auto other = make_state();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->activate_account(42));
    memory::types::MemoryRecordMutation mutation;
    mutation.title = "Written through another connection";
    mutation.markdown = "Written on the desktop";
    mutation.field_classification = memory::types::MemoryFieldClassification::standard;
    mutation.confidence = 0.5;
    ASSERT_TRUE(memory::commands::write_memory_record(*other, mutation));
    EXPECT_EQ(materialize().value_or(-1), 1);
    EXPECT_EQ(published().size(), 2u);

    // The stream reset in the workspace ledger: everything is published again.
    ASSERT_TRUE(db().exec("DELETE FROM ondova_continuity_entities; DELETE FROM ondova_continuity_ledger"));
    EXPECT_EQ(materialize().value_or(-1), 2);
    EXPECT_EQ(published().size(), 2u);

    // A pass rolled back with the request around it leaves its events to the
    // next pass.
    write("Walks at noon");
    ASSERT_TRUE(db().exec("SAVEPOINT request"));
    EXPECT_EQ(materialize().value_or(-1), 1);
    ASSERT_TRUE(db().exec("ROLLBACK TO request; RELEASE request"));
    EXPECT_EQ(published().size(), 2u);
    EXPECT_EQ(materialize().value_or(-1), 1);
    EXPECT_EQ(published().size(), 3u);
    EXPECT_EQ(materialize().value_or(-1), 0);
}

// After the first pass, a pass reads only the records written since it: it
// must append what a pass over the whole feed appends, in that order, for a
// new memory, a new revision of an early one, a write through another
// connection and a phone's memory (never this installation's to publish).
TEST_F(MemoryBridge, APassAfterAChangeAppendsWhatAWholePassWould) {
    const auto tea = write("Prefers tea");
    write("Works late");
    ASSERT_EQ(materialize().value_or(-1), 2);

    write("Prefers green tea", tea.memory_id, 1);
    write("Walks at noon");
    EXPECT_EQ(materialize().value_or(-1), 2);
    EXPECT_EQ(materialize().value_or(-1), 0) << "nothing changed since";

    auto other = make_state();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->activate_account(42));
    memory::types::MemoryRecordMutation mutation;
    mutation.title = "Written through another connection";
    mutation.markdown = "Written on the desktop";
    mutation.field_classification = memory::types::MemoryFieldClassification::standard;
    mutation.confidence = 0.5;
    ASSERT_TRUE(memory::commands::write_memory_record(*other, mutation));
    ASSERT_TRUE(ingest({phone_memory("memory.phone.one", phone_data("memory.phone.one"))}));
    EXPECT_EQ(materialize().value_or(-1), 1);

    const auto stepwise = published();
    ASSERT_EQ(stepwise.size(), 5u);
    // The same feed published at once over an empty stream.
    ASSERT_TRUE(db().exec("DELETE FROM ondova_continuity_entities; DELETE FROM ondova_continuity_ledger"));
    EXPECT_EQ(materialize().value_or(-1), 5);
    const auto whole = published();
    ASSERT_EQ(whole.size(), stepwise.size());
    const auto own = own_events();
    ASSERT_EQ(own.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stepwise[i].event_id, whole[i].event_id);
        EXPECT_EQ(stepwise[i].event_id, own[i].event_id) << "the memory store's order";
        EXPECT_EQ(stepwise[i].sequence, whole[i].sequence);
        EXPECT_EQ(stepwise[i].content_hash, whole[i].content_hash);
        EXPECT_EQ(stepwise[i].previous, whole[i].previous);
    }
}

// The cell's life in the order of its steps: it starts empty (the
// re-publish tests below empty it again when they are done).
TEST_F(MemoryBridge, TheInstalledStateIsKeptOnceAndNothingIsPublishedWithoutStateOrSession) {
    write("Before the install");
    const auto phone = phone_memory("memory.phone.one", phone_data("memory.phone.one"));
    const auto captured = authority();

    // No state: nothing published, nothing imported, no error.
    const auto none = materialize_memory_continuity_events_for_authority(db(), captured);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, 0);
    EXPECT_TRUE(ingest_memory_continuity_events_for_authority(db(), {phone}, captured));
    EXPECT_EQ(ledger_rows(), 0);
    EXPECT_FALSE(stored("memory.phone.one"));

    // A null state leaves the cell empty; the first state stays installed.
    const auto empty = install_memory_continuity_state(nullptr);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), INSTALL_FAILED);
    ASSERT_TRUE(install_memory_continuity_state(m_memory));
    auto other = make_state();
    ASSERT_TRUE(install_memory_continuity_state(other)) << "a second install keeps the first and succeeds";
    EXPECT_TRUE(install_memory_continuity_state(nullptr));
    EXPECT_EQ(installed_memory_continuity_state(), m_memory);

    // Memory session inactive: nothing to publish.
    ASSERT_TRUE(m_memory->clear_account());
    const auto inactive = materialize_memory_continuity_events_for_authority(db(), captured);
    ASSERT_TRUE(inactive) << inactive.error();
    EXPECT_EQ(*inactive, 0);
    EXPECT_EQ(ledger_rows(), 0);

    // Through the installed state both ways.
    ASSERT_TRUE(m_memory->activate_account(42));
    const auto imported = ingest_memory_continuity_events_for_authority(db(), {phone}, captured);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_TRUE(stored("memory.phone.one"));
    const auto run = materialize_memory_continuity_events_for_authority(db(), captured);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, 1);
    EXPECT_EQ(published().size(), 1u);
}

TEST_F(MemoryBridge, NoEventAtAllReturnsZeroWithoutATransaction) {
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
    const auto empty = run_locked();
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, 0);

    write("Needs the transaction");
    const auto locked = run_locked();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), std::string(BEGIN_PREFIX) + "database is locked");
    EXPECT_EQ(ledger_rows(), 0);
    const auto published_now = materialize();
    ASSERT_TRUE(published_now) << published_now.error();
    EXPECT_EQ(*published_now, 1);
}

// The real memory domain whose second signing goes through `alter`.
class AlteredDomain final : public bridge::OwnerSignedDomain {
public:
    using Alter = std::function<Result<std::string>(bridge::OwnerSignedDomain& real, std::size_t index,
                                                    const bridge::OwnerSignedPlace& place)>;
    AlteredDomain(bridge::OwnerSignedDomain& real, Alter alter) : m_real(real), m_alter(std::move(alter)) {}
    std::size_t size() const override { return m_real.size(); }
    std::optional<std::string> event_id(std::size_t index) const override { return m_real.event_id(index); }
    Result<std::string> signed_envelope(std::size_t index, const bridge::OwnerSignedPlace& place) override {
        if (++m_signed != 2) return m_real.signed_envelope(index, place);
        return m_alter(m_real, index, place);
    }

private:
    bridge::OwnerSignedDomain& m_real;
    Alter m_alter;
    int m_signed = 0;
};

TEST_F(MemoryBridge, ARefusedSecondEnvelopeOrAnAccountSwitchLeavesNothingAndTheRerunPublishesEachOnce) {
    write("One");
    write("Two");
    write("Three");
    struct Case {
        const char* name;
        AlteredDomain::Alter alter;
        std::string sentence;
        bool prefix_only = false;  // the decoder's own words follow
    };
    const std::vector<Case> cases = {
        {"a payload changed after it was hashed",
         [](bridge::OwnerSignedDomain& real, std::size_t index,
            const bridge::OwnerSignedPlace& place) -> Result<std::string> {
             std::string text = TRY(real.signed_envelope(index, place));
             const auto at = text.find("\"Two\"");
             EXPECT_NE(at, std::string::npos) << text;
             return text.replace(at, 5, "\"Deux\"");
         },
         std::string(HASH_MISMATCH)},
        {"a text that is no envelope",
         [](bridge::OwnerSignedDomain&, std::size_t, const bridge::OwnerSignedPlace&) -> Result<std::string> {
             return std::string(R"({"eventId":7})");
         },
         std::string(DECODE_PREFIX), true},
        // The account transition clears the memory session and binds the
        // next account; the memory state's own check refuses the old one.
        {"the memory account switched between two events",
         [this](bridge::OwnerSignedDomain& real, std::size_t index,
                const bridge::OwnerSignedPlace& place) -> Result<std::string> {
             TRY(m_memory->clear_account());
             TRY(m_memory->activate_account(43));
             return real.signed_envelope(index, place);
         },
         std::string(memory::commands::CAPTURED_ACCOUNT_MISMATCH)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto captured = authority();
        auto events = memory::commands::read_continuity_events_under_authority(*m_memory, "account.42");
        ASSERT_TRUE(events) << events.error();
        MemoryEventDomain real(*m_memory, *m_signing, "account.42", stream(), std::move(*events));
        AlteredDomain altered(real, c.alter);
        const bridge::OwnerSignedRun run{
            .db = db(),
            .keys = m_keys,
            .authority = captured,
            .stream_id = stream(),
            .begin_prefix = BEGIN_PREFIX,
            .commit_prefix = COMMIT_PREFIX,
            .decode_prefix = DECODE_PREFIX,
            .hash_mismatch = HASH_MISMATCH,
        };
        const auto refused = bridge::materialize_owner_signed_events(run, altered);
        ASSERT_FALSE(refused);
        if (c.prefix_only) {
            EXPECT_TRUE(refused.error().starts_with(c.sentence)) << refused.error();
        } else {
            EXPECT_EQ(refused.error(), c.sentence);
        }
        EXPECT_EQ(ledger_rows(), 0);
        EXPECT_EQ(entity_rows(), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_conflicts"), 0);
        ASSERT_TRUE(m_memory->clear_account());
        ASSERT_TRUE(m_memory->activate_account(42));
    }

    // A change of the workspace account before the run is the authority's
    // own refusal.
    const auto captured = authority();
    sign_in(43);
    const auto changed =
        materialize_memory_continuity_events_with_state(db(), m_keys, *m_signing, *m_memory, captured);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), accounts::authority::AUTHORITY_CHANGED);
    const auto pushed = ingest_memory_continuity_events_with_state(
        db(), *m_memory, {phone_memory("memory.phone.one", phone_data("memory.phone.one"))}, captured);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), accounts::authority::AUTHORITY_CHANGED);
    EXPECT_EQ(ledger_rows(), 0);
    sign_in(42);

    const auto rerun = materialize();
    ASSERT_TRUE(rerun) << rerun.error();
    EXPECT_EQ(*rerun, 3);
    const auto events = published();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].sequence, 3);
    const auto again = materialize();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 0);
}

TEST_F(MemoryBridge, PhoneMemoriesAreCheckedInOrderAndImported) {
    // The forms the reader accepts.
    auto with = [](std::string id, const char* key, json::Value value) {
        auto data = phone_data(id);
        data[key] = std::move(value);
        return phone_memory(id, std::move(data));
    };
    auto card = projection_testing::envelope("event.card", "projects", "project.upserted", "project.one",
                                             {{"projectId", "project.one"}, {"title", "Not memory"}});
    const auto accepted = ingest({with("memory.integer", "confidence", 1), with("memory.tags", "tags", {"a", 7, "b"}),
                                  card, with("memory.optional", "projectId", 12)});
    ASSERT_TRUE(accepted) << accepted.error();
    const auto integer = stored("memory.integer");
    ASSERT_TRUE(integer);
    EXPECT_EQ(integer->confidence, 1.0);
    EXPECT_EQ(integer->title, "Phone memory");
    EXPECT_EQ(integer->origin_device_id, "device.phone");
    EXPECT_EQ(integer->event_id, "event.phone.memory.memory.integer.1");
    EXPECT_EQ(integer->field_classification, memory::types::MemoryFieldClassification::standard);
    EXPECT_EQ(integer->provenance.origin_agent_id, "ruvek");
    const auto tags = stored("memory.tags");
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->tags, (std::vector<std::string>{"a", "b"}));
    const auto optional = stored("memory.optional");
    ASSERT_TRUE(optional);
    EXPECT_FALSE(optional->project_id.has_value());
    // A replayed envelope changes nothing.
    ASSERT_TRUE(ingest({with("memory.integer", "confidence", 1)}));
    EXPECT_EQ(stored("memory.integer")->revision, 1);
    EXPECT_EQ(ledger_rows(), 0) << "ingestion writes the memory ledger, not the continuity ledger";

    const std::string id = "memory.phone.bad";
    auto without = [&](const char* key) {
        auto data = phone_data(id);
        data.erase(key);
        return phone_memory(id, std::move(data));
    };
    auto bad = [&](const char* key, json::Value value) { return with(id, key, std::move(value)); };
    auto provenance_with = [&](const char* key, json::Value value) {
        auto data = phone_data(id);
        if (value.is_null()) {
            data["provenance"].erase(key);
        } else {
            data["provenance"][key] = std::move(value);
        }
        return phone_memory(id, std::move(data));
    };
    auto other_account = phone_memory(id, phone_data(id));
    other_account.origin.account_ref = "account.7";
    auto not_object = phone_memory(id, {"memoryId", id});
    auto other_entity = phone_memory(id, phone_data(id));
    other_entity.payload.entity_id = "memory.other";
    auto tombstone_flag = phone_memory(id, phone_data(id));
    tombstone_flag.tombstone = true;
    auto tombstoned_type = phone_memory(id, phone_data(id), 2, true);
    tombstoned_type.payload.event_type = "memory.upserted";

    struct Case {
        const char* name;
        ledger::ContinuityEventEnvelope envelope;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"1 another account's origin", other_account, std::string(MEMORY_ACCOUNT_MISMATCH)},
        {"2 data that is not an object", not_object, std::string(MEMORY_DATA_NOT_OBJECT)},
        {"3 no memoryId", without("memoryId"), "continuity memory requires payload.data.memoryId"},
        {"3 a blank memoryId", bad("memoryId", " \t"), "continuity memory requires non-empty payload.data.memoryId"},
        {"4 another memoryId", bad("memoryId", "memory.else"),
         "continuity memory identifiers do not match: entityId=memory.phone.bad, memoryId=memory.else"},
        {"4 another payload entityId", other_entity,
         "continuity memory identifiers do not match: entityId=memory.phone.bad, memoryId=memory.phone.bad"},
        {"5 an upsert with its tombstone flag set", tombstone_flag, std::string(MEMORY_TOMBSTONE_MISMATCH)},
        {"5 a tombstone typed as an upsert", tombstoned_type, std::string(MEMORY_TOMBSTONE_MISMATCH)},
        {"6 no canonicalKind", without("canonicalKind"), "continuity memory requires payload.data.canonicalKind"},
        {"6 an unknown canonicalKind", bad("canonicalKind", "note"), std::string(MEMORY_KIND_UNSUPPORTED)},
        {"7 no provenance", without("provenance"), std::string(MEMORY_PROVENANCE_INVALID)},
        {"7 a provenance without capturedAt", provenance_with("capturedAt", nullptr),
         std::string(MEMORY_PROVENANCE_INVALID)},
        {"8 another device's provenance", provenance_with("originDeviceId", "device.other"),
         std::string(MEMORY_ORIGIN_MISMATCH)},
        {"8 another agent's provenance", provenance_with("originAgentId", "velmarr"),
         std::string(MEMORY_ORIGIN_MISMATCH)},
        {"8 no originAgentId", provenance_with("originAgentId", nullptr), std::string(MEMORY_ORIGIN_MISMATCH)},
        {"9 no assertionState", without("assertionState"), std::string(MEMORY_ASSERTION_INVALID)},
        {"9 an unknown assertionState", bad("assertionState", "retracted"), std::string(MEMORY_ASSERTION_INVALID)},
        {"10 a blank title", bad("title", "  "), "continuity memory requires non-empty payload.data.title"},
        {"10 a markdown that is not a string", bad("markdown", 3), "continuity memory requires payload.data.markdown"},
        {"10 confidence given as a string", bad("confidence", "1"), std::string(MEMORY_CONFIDENCE_REQUIRED)},
        {"10 no confidence", without("confidence"), std::string(MEMORY_CONFIDENCE_REQUIRED)},
        {"10 no createdAt", without("createdAt"), "continuity memory requires payload.data.createdAt"},
        {"10 a blank updatedAt", bad("updatedAt", ""), "continuity memory requires non-empty payload.data.updatedAt"},
        {"11 the memory state refuses another owner", provenance_with("sourceId", "account.7"),
         std::string(memory::commands::CONTINUITY_OWNER_MISMATCH)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The envelope before the bad one stays imported; the one after it
        // is never reached.
        const std::string before = std::string("memory.before.") + std::to_string(&c - cases.data());
        const auto refused = ingest({phone_memory(before, phone_data(before)), c.envelope,
                                     phone_memory("memory.after", phone_data("memory.after"))});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.sentence);
        EXPECT_TRUE(stored(before));
        EXPECT_FALSE(stored("memory.after"));
        EXPECT_FALSE(stored(id));
    }
}

TEST_F(MemoryBridge, StoppedInsideTheTransactionLeavesNothingAndTheRerunPublishesEachOnce) {
    write("One");
    write("Two");
    write("Three");
    const std::string helper = test::in_build_tree(TALIX_BRIDGES_CRASH_HELPER);
    const std::vector<std::string> argv = {helper, db_path().string(), "memory", memory_root().string(), device(),
                                           m_signing->identity.runtime_id};
    for (const char* failpoint : {"continuity_bridge.inserted", "continuity_bridge.projected"}) {
        SCOPED_TRACE(failpoint);
        const auto stopped = test::run_to_failpoint(argv, failpoint, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        reopen();
        EXPECT_EQ(ledger_rows(), 0);
        EXPECT_EQ(entity_rows(), 0);
    }

    const auto ran = test::run_to_end(argv);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, "3\n");
    const auto rerun = materialize();
    ASSERT_TRUE(rerun) << rerun.error();
    EXPECT_EQ(*rerun, 0);
    const auto events = published();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].sequence, 3);
}

// The store's pull on the phone's behalf: its session and request signature
// stand (the desktop's own events carry no phone signature to check).
class AcceptingVerifier final : public ledger::ContinuityTrustedDeviceVerifier {
public:
    Result<void> authorize_session(const ledger::ContinuityAuthContext&) override { return {}; }
    Result<void> verify_request_signature(const ledger::ContinuityAuthContext&, std::string_view) override {
        return {};
    }
    Result<void> verify_event_signature(const ledger::ContinuityAuthContext&, const ledger::ContinuityEventEnvelope&,
                                        std::string_view) override {
        return {};
    }
};

// What a phone's pull found between two batches of the re-publish.
struct BetweenBatches {
    bool transition_free = false;  // the lock a pull takes first
    std::string begin;             // BEGIN IMMEDIATE with no busy wait: "" or the error
    std::int64_t stored = 0;       // events of the memory stream
    bool one_chain = false;        // sequences 1..stored, each chained to the one before
    std::string pulled;            // "" or the pull's error
    std::int64_t first_sequence = 0;
    std::int64_t exported = -1;    // what the pull's own memory export appended
};

// A memory state installed for the re-publish thread, a small batch and a
// hook between batches; all put back when it goes, whatever failed.
class RepublishSetting {
public:
    RepublishSetting(std::shared_ptr<MemoryCommandState> memory, std::size_t batch, std::function<void()> hook) {
        forget_memory_continuity_state_for_testing();
        EXPECT_TRUE(install_memory_continuity_state(std::move(memory)));
        set_memory_publish_batch_for_testing(batch);
        set_memory_republish_hook_for_testing(std::move(hook));
    }
    ~RepublishSetting() {
        await_memory_continuity_republish();
        set_memory_republish_hook_for_testing(nullptr);
        set_memory_publish_batch_for_testing(0);
        forget_memory_continuity_state_for_testing();
    }
};

class MemoryRepublish : public MemoryBridge {
protected:
    static constexpr int MEMORIES = 200;
    static constexpr std::size_t BATCH = 64;

    void write_memories(int count) {
        for (int i = 0; i < count; ++i) write("Memory number " + std::to_string(i));
    }

    void reset_stream(storage::Connection& connection) {
        const auto account = accounts::authority::active(connection);
        ASSERT_TRUE(account) << account.error();
        const auto reset = ledger::reset_ondova_continuity_stream_baseline_at(
            connection, m_keys, {stream(), "RESET"}, *account, "2026-03-01T10:00:00Z");
        ASSERT_TRUE(reset) << reset.error();
    }

    // The stream holds the memory state's events in its order, each once,
    // on one chain from sequence 1.
    void expect_published_once_in_order() {
        const auto own = own_events();
        const auto events = published();
        ASSERT_EQ(events.size(), own.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(events[i].event_id, own[i].event_id);
            EXPECT_EQ(events[i].sequence, static_cast<std::int64_t>(i) + 1);
            if (i > 0) {
                EXPECT_EQ(events[i].previous, events[i - 1].content_hash);
            }
        }
    }

    static bool one_chain(const std::vector<Published>& events) {
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].sequence != static_cast<std::int64_t>(i) + 1) return false;
            if (i > 0 && events[i].previous != events[i - 1].content_hash) return false;
        }
        return true;
    }

    // A phone's pull of the memory stream from its start, as the pull route
    // runs it: the transition lock, then an immediate transaction holding
    // the memory export and the page; on a connection of its own that never
    // waits for the write lock.
    BetweenBatches pull_now(storage::Connection& other) {
        BetweenBatches seen;
        auto lock = accounts::authority::transition_lock().try_lock(accounts::authority::TRANSITION_POISONED);
        seen.transition_free = lock && *lock;
        lock.reset();
        const auto begun = other.exec("BEGIN IMMEDIATE");
        seen.begin = begun ? "" : begun.error();
        if (!begun) return seen;
        const auto account = accounts::authority::active(other);
        if (account) {
            seen.exported = materialize_memory_continuity_events_for_authority(other, *account).value_or(-1);
            const ledger::ContinuityCursor from_start{stream(), 0, std::nullopt, std::nullopt, "cursor_start"};
            const auto page = pull_from(other, *account, "request.between", from_start);
            seen.pulled = page ? "" : page.error();
            if (page && !page->events.empty()) seen.first_sequence = page->events.front().stream_sequence;
        } else {
            seen.pulled = account.error();
        }
        const auto events = published();  // read on the test's own connection
        seen.stored = static_cast<std::int64_t>(events.size());
        seen.one_chain = one_chain(events);
        EXPECT_TRUE(other.exec("ROLLBACK"));
        return seen;
    }

    // The phone's pull of the memory stream from `cursor`, a page of at
    // most 1,000 events.
    Result<ledger::ContinuityPullPage> pull_from(storage::Connection& connection,
                                                 const accounts::authority::ActiveAccountAuthority& account,
                                                 std::string request_id, ledger::ContinuityCursor cursor) {
        ledger::ContinuityPullRequest request;
        request.protocol_id = std::string(ledger::PROTOCOL_ID);
        request.version = 1;
        request.message_type = "pull";
        request.account_ref = "account.42";
        request.request_id = std::move(request_id);
        request.requesting_device_id = "device.phone";
        request.cursors = {std::move(cursor)};
        request.limit = 1000;
        AcceptingVerifier verifier;
        const ledger::ContinuityAuthContext auth{"device.phone", "session.phone", "key.phone", "proof"};
        return ledger::pull_continuity_events_for_authority(connection, m_keys, request, auth, verifier,
                                                            "device.desktop", account);
    }

    Result<storage::Connection> impatient_connection() {
        auto other = TRY(storage::Connection::open(db_path().string()));
        TRY(other.apply_recipe());
        TRY(other.set_busy_timeout(0));
        return other;
    }
};

// Regression: the re-publish after a memory stream reset ran in one
// transaction under the transition lock, so every pull of the phone waited
// for all of it and got no answer within the relay's 15 s. Now it goes in
// batches, and a pull between two of them gets both locks at once, sees
// whole batches on one chain and leaves the backlog to the re-publish.
TEST_F(MemoryRepublish, AResetsRepublishGoesInBatchesThatAPullAnswersBetween) {
    write_memories(MEMORIES);
    ASSERT_EQ(materialize().value_or(-1), MEMORIES);
    reset_stream(db());
    ASSERT_EQ(published().size(), 0u);

    auto other = impatient_connection();
    ASSERT_TRUE(other) << other.error();
    std::vector<BetweenBatches> seen;
    std::mutex seen_mutex;
    {
        RepublishSetting setting(m_memory, BATCH, [&] {
            auto now = pull_now(*other);
            std::lock_guard lock(seen_mutex);
            seen.push_back(std::move(now));
        });
        // The first pull after the reset: its export runs inside the pull's
        // transaction, where the whole feed is not read.
        ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
        const auto first = materialize_memory_continuity_events_for_authority(db(), authority());
        ASSERT_TRUE(db().exec("COMMIT"));
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(*first, 0) << "the pull leaves the feed to the re-publish";
        await_memory_continuity_republish();
    }

    // 64, 64, 64 and 8 by the thread.
    const std::vector<std::int64_t> stored = {64, 128, 192, 200};
    ASSERT_EQ(seen.size(), stored.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(seen[i].transition_free);
        EXPECT_EQ(seen[i].begin, "");
        EXPECT_EQ(seen[i].stored, stored[i]);
        EXPECT_TRUE(seen[i].one_chain);
        EXPECT_EQ(seen[i].pulled, "");
        EXPECT_EQ(seen[i].first_sequence, 1);
        EXPECT_EQ(seen[i].exported, 0) << "the pull's export leaves the backlog to the re-publish";
    }
    expect_published_once_in_order();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger_archive"), MEMORIES);
    EXPECT_EQ(materialize().value_or(-1), 0) << "the re-publish left nothing behind";
}

// Regression: the re-publish after a reset met every memory's own event in
// the projection's entity rows and recorded it as a conflict with itself
// (one per memory, named twice), so from then on every pull carried those
// conflicts, reported "offline-recovered" and read them. The phone now gets
// its memories back under the same event ids, on one chain from sequence 1,
// with no conflict, and the pull past the end is empty and current.
TEST_F(MemoryRepublish, AResetsRepublishGivesThePhoneItsMemoriesAgainWithoutAConflict) {
    write_memories(MEMORIES);
    ASSERT_EQ(materialize().value_or(-1), MEMORIES);
    std::vector<std::string> before;
    for (const auto& event : published()) before.push_back(event.event_id);
    reset_stream(db());
    {
        RepublishSetting setting(m_memory, BATCH, nullptr);
        ASSERT_EQ(materialize_memory_continuity_events_for_authority(db(), authority()).value_or(-1), 0);
        await_memory_continuity_republish();
    }
    expect_published_once_in_order();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_conflicts"), 0);

    ledger::ContinuityCursor cursor{stream(), 0, std::nullopt, std::nullopt, "cursor_start"};
    std::vector<std::string> received;
    for (int pull = 1; pull <= MEMORIES + 1; ++pull) {
        SCOPED_TRACE(pull);
        const auto page = pull_from(db(), authority(), "request.after-reset." + std::to_string(pull), cursor);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(page->sync_state, "current");
        EXPECT_TRUE(page->conflicts.empty());
        for (const auto& event : page->events) received.push_back(event.event_id);
        cursor = page->cursors.front();
        if (!page->has_more) break;
    }
    EXPECT_EQ(received, before) << "the same events, in the same order";
    const auto past_end = pull_from(db(), authority(), "request.after-reset.end", cursor);
    ASSERT_TRUE(past_end) << past_end.error();
    EXPECT_TRUE(past_end->events.empty());
    EXPECT_TRUE(past_end->conflicts.empty());
    EXPECT_FALSE(past_end->has_more);
    EXPECT_EQ(past_end->sync_state, "current");
}

// Regression guard: a re-publish that went on after its stream was reset
// again would start the new stream in the middle of the memory feed. It
// stops instead, and the next pass publishes the feed from its first event.
TEST_F(MemoryRepublish, AStreamResetBetweenTwoBatchesStartsTheFeedOver) {
    write_memories(MEMORIES);
    auto other = impatient_connection();
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(other->set_busy_timeout(5000));
    int batches = 0;
    {
        RepublishSetting setting(m_memory, BATCH, [&] {
            if (++batches == 1) reset_stream(*other);
        });
        // The whole feed is read by the re-publish thread.
        ASSERT_EQ(materialize_memory_continuity_events_for_authority(db(), authority()).value_or(-1), 0);
        await_memory_continuity_republish();
        EXPECT_EQ(batches, 2) << "the batch after the reset ends the re-publish";
        EXPECT_EQ(published().size(), 0u);

        ASSERT_EQ(materialize_memory_continuity_events_for_authority(db(), authority()).value_or(-1), 0);
        await_memory_continuity_republish();
    }
    expect_published_once_in_order();
}

// A feed short enough to read in the pass, but longer than a batch: the
// pass appends one batch and the thread the rest, each once, on one chain.
TEST_F(MemoryRepublish, APassThatFillsItsBatchLeavesTheRestToTheThread) {
    write_memories(100);
    {
        RepublishSetting setting(m_memory, BATCH, nullptr);
        ASSERT_EQ(materialize_memory_continuity_events_for_authority(db(), authority()).value_or(-1),
                  static_cast<std::int64_t>(BATCH));
        await_memory_continuity_republish();
    }
    expect_published_once_in_order();
    EXPECT_EQ(published().size(), 100u);
}

// Regression: thousands of memories written through the page between two
// pulls were read and a batch of them signed inside the next pull's
// transaction, and the re-publish that took the rest signed each batch under
// the transition lock, so every pull meanwhile waited behind it. The pass
// now leaves a long run written since the last one to the thread unread, the
// thread reads only that run, and the memories reach the stream each once,
// after those published before, on one chain.
TEST_F(MemoryRepublish, AManyWrittenSinceTheLastPassGoToTheThreadUnread) {
    write_memories(10);
    {
        RepublishSetting setting(m_memory, BATCH, nullptr);
        ASSERT_EQ(materialize_memory_continuity_events_for_authority(db(), authority()).value_or(-1), 10);
        write_memories(3 * BATCH);
        ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
        const auto in_pull = materialize_memory_continuity_events_for_authority(db(), authority());
        ASSERT_TRUE(db().exec("COMMIT"));
        ASSERT_TRUE(in_pull) << in_pull.error();
        EXPECT_EQ(*in_pull, 0) << "the pull leaves the run written since to the re-publish";
        await_memory_continuity_republish();
        EXPECT_EQ(materialize_memory_continuity_events_for_authority(db(), authority()).value_or(-1), 0);
    }
    expect_published_once_in_order();
    EXPECT_EQ(published().size(), 10 + 3 * BATCH);
}

// While a stepwise reset of the memory stream is under way (its receipt
// stored as running), neither a pass nor the re-publish appends to the
// stream, and nothing of it is remembered: once the reset is through, the
// next pass publishes everything from sequence 1.
TEST_F(MemoryRepublish, NothingIsPublishedToAStreamWhileItsResetRuns) {
    write_memories(BATCH / 2);
    const std::string at = "2026-03-01T10:00:00Z";
    const std::string receipt_id =
        "receipt.continuity.reset." + ledger::continuity_hash("account.42:" + stream() + ":" + at).substr(0, 24);
    ASSERT_TRUE(db().execute("INSERT INTO ondova_continuity_receipts (owner_account_ref, receipt_id, request_id, "
                             "device_id, kind, status, receipt_json, created_at) VALUES ('account.42', ?1, ?1, "
                             "'talix.desktop.maintenance', 'baseline_reset', 'running', '{}', ?2)",
                             receipt_id, at));
    ASSERT_TRUE(ledger::continuity_stream_reset_running(db(), "account.42", stream()).value());
    {
        RepublishSetting setting(m_memory, BATCH, nullptr);
        EXPECT_EQ(materialize_memory_continuity_events_for_authority(db(), authority()).value_or(-1), 0);
        await_memory_continuity_republish();
        EXPECT_EQ(published().size(), 0u);
        ASSERT_TRUE(db().execute("UPDATE ondova_continuity_receipts SET status = 'completed' WHERE receipt_id = ?1",
                                 receipt_id));
        EXPECT_EQ(materialize_memory_continuity_events_for_authority(db(), authority()).value_or(-1), BATCH / 2);
    }
    expect_published_once_in_order();
}

// A kill between two batches of the re-publish keeps the batches committed
// before it, on one chain; the next start's pass finds the rest and
// publishes each memory once.
TEST_F(MemoryRepublish, AKillBetweenTwoBatchesLeavesWholeBatchesAndTheNextStartFinishes) {
    write_memories(MEMORIES);
    const std::string helper = test::in_build_tree(TALIX_BRIDGES_CRASH_HELPER);
    const std::vector<std::string> argv = {helper,   db_path().string(), "memory", memory_root().string(),
                                           device(), m_signing->identity.runtime_id, std::to_string(BATCH)};
    const auto stopped = test::run_to_failpoint(argv, "memory_continuity.republish_batch", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    reopen();
    const auto kept = published();
    EXPECT_EQ(kept.size(), BATCH) << "the thread's first batch";
    EXPECT_TRUE(one_chain(kept));

    const auto ran = test::run_to_end(argv);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, "0\n") << "the start's pass leaves the feed to the re-publish";
    expect_published_once_in_order();
    EXPECT_EQ(materialize().value_or(-1), 0);
}

TEST(MemoryStreamId, IsAContractIdentifierOfAccountAndDevice) {
    const struct {
        const char* name;
        std::string account;
        std::string device;
        std::string expected;
        bool ok;
    } cases[] = {
        {"plain", "account.42", "device.one", "stream.memory.account.42.device.one", true},
        {"a capital in the device", "account.42", "Device.one", "Continuity memoryStreamId is not a contract identifier",
         false},
        {"longer than 128 bytes", "account.42", std::string(104, 'd'),
         "Continuity memoryStreamId is not a contract identifier", false},
        {"an account reference that is not canonical", "account.042", "device.one",
         std::string(accounts::ref::ACCOUNT_REF_NOT_CANONICAL), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = memory_continuity_stream_id(c.account, c.device);
        ASSERT_EQ(id.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *id : id.error(), c.expected);
    }
}

}  // namespace memory_bridge_test
}  // namespace talix::ondova::memory_bridge
