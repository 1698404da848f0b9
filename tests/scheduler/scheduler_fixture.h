// The scheduler suites' workspace: a real workspace database, the suite's
// private gnome-keyring, account 7 signed in, the scheduler's commands and
// the Ruvek command state through the real dispatcher, Ruvek runs answered
// by the scripted provider on loopback HTTPS under a verified provider, an
// injected clock, and helpers that seed a Ruvek conversation together with
// the phone conversation of the same id (signed phone events appended to the
// ledger and projected, as a push leaves them). Main test thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "envelope_fixture.h"  // tests/ondova/ledger
#include "keyring/credential_store.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/ledger/validation.h"
#include "ondova/projection/projection.h"
#include "ruvek/commands/commands.h"
#include "ruvek/integration.h"
#include "ruvek/provider/credential_source.h"
#include "ruvek/runtime/scripted_provider.h"
#include "ruvek/store/store.h"
#include "scheduler/commands.h"
#include "scheduler/continuity.h"
#include "scheduler/state.h"
#include "scheduler/types.h"
#include "ondova/identity.h"
#include "support/signed_in_commands.h"

namespace talix::scheduler::testing {

using ruvek::runtime::testing_support::answer;
using ruvek::runtime::testing_support::ScriptedProvider;
using ruvek::runtime::testing_support::ScriptedTurn;

inline constexpr const char* CREDENTIAL_REF = "account:7:provider:openai:secret-1";
inline constexpr const char* DEVICE_TEXT = "device.talix.desktop.scheduler-test";
inline constexpr const char* PHONE_STREAM = "stream.phone.schedules";

class SchedulerSuite : public talix::test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("talix-scheduler");
        if (HasFatalFailure()) return;
        m_clock_seconds = 1767607200;  // 2026-01-05T10:00:00Z
        types::set_clock([this] { return timing::UtcTime{m_clock_seconds.load(), 0}; });
        continuity::register_projection();
        auto provider = ScriptedProvider::start();
        ASSERT_TRUE(provider) << provider.error();
        m_provider = std::move(*provider);
        auto production = ruvek::integration::RuvekCommandState::production(m_root, nullptr);
        ASSERT_TRUE(production) << production.error();
        m_ruvek = std::make_shared<ruvek::integration::RuvekCommandState>(ruvek::integration::RuvekCommandState::Services{
            .workspace_root = m_root,
            .memory = nullptr,
            .field_cipher = (*production)->field_cipher(),
            .credentials = (*production)->credentials(),
            .mcp_secrets = std::make_shared<keyring::OsCredentialStore>(),
            .validate_memory_session = true,
            .provider_endpoints = m_provider->endpoints(),
            .provider_state = [](ruvek::store::RuvekStore&) -> Result<ruvek::types::RuvekProviderState> {
                return ruvek::types::RuvekProviderState{true, "openai", "api_key", "verified", true, "gpt-test",
                                                        std::string(CREDENTIAL_REF)};
            },
        });
        ASSERT_TRUE(m_ruvek->credentials()->store("TALIX_OS_PROVIDER_SECRET", CREDENTIAL_REF, "sk-scripted-test-key"));
        // The provider setup a verification leaves, which new runs freeze.
        exec("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, owner_account_id, "
             "credential_ref, status, assistant_available, state_revision, updated_at) VALUES ('default', 1, "
             "'openai', 'api_key', 7, '" +
             std::string(CREDENTIAL_REF) + "', 'verified', 1, 1, '2026-01-05T09:00:00Z')");
        m_states->manage(m_ruvek);
        m_state = std::make_shared<SchedulerState>(m_root, DEVICE_TEXT, m_states.get());
        m_states->manage(m_state);
        start_dispatcher({commands::command_table()});
    }

    void TearDown() override {
        types::set_clock({});
        SignedInCommandSuite::TearDown();
    }

    void advance(std::int64_t seconds) { m_clock_seconds += seconds; }
    std::string now_text() const { return timing::format_seconds_z(timing::UtcTime{m_clock_seconds.load(), 0}); }

    // A Ruvek conversation of account 7 and the phone conversation of the
    // same id on PHONE_STREAM; its id.
    std::string seed_conversation() {
        auto created = m_ruvek->with_active_store(
            [](ruvek::store::RuvekStore& store, const ActiveAccountAuthority&) {
                return store.create_conversation(std::string("Daily notes"));
            });
        EXPECT_TRUE(created) << created.error();
        if (!created) return {};
        const std::string id = created->conversation_id;
        json::Value participants = json::Value::array(
            {json::Value{{"participantId", "account.7"}},
             json::Value{{"participantId", "participant.ruvek"}, {"agentId", "ruvek"}}});
        auto pushed = push_phone("conversations.messages", "conversation.upserted", id,
                                 {{"conversationId", id}, {"title", "Daily notes"}, {"status", "open"},
                                  {"participants", participants}});
        EXPECT_TRUE(pushed) << pushed.error();
        return id;
    }

    // A phone event on PHONE_STREAM at the next sequence, chained, appended
    // and projected in one immediate transaction.
    Result<ondova::ledger::ContinuityEventEnvelope> push_phone(std::string domain, std::string event_type,
                                                               std::string entity_id, json::Value data,
                                                               std::int64_t revision = 1, bool tombstone = false,
                                                               std::string account_ref = "account.7",
                                                               std::string product = "ondova",
                                                               std::string device = "device.phone") {
        auto database = db();
        ondova::crypto::OsContinuityKeyStore keyring;
        ondova::crypto::OperationKeyCache keys(keyring);
        const std::int64_t sequence = TRY(ondova::ledger::highest_stream_sequence(database, PHONE_STREAM)) + 1;
        auto e = ondova::ledger::testing::sample_envelope(sequence);
        e.event_id = "event.phone.schedules." + std::to_string(sequence);
        e.stream_id = PHONE_STREAM;
        e.entity_id = entity_id;
        e.occurred_at = now_text();
        e.hlc.wall_time = e.occurred_at;
        e.revision = revision;
        e.tombstone = tombstone;
        e.origin.account_ref = std::move(account_ref);
        e.origin.product = std::move(product);
        e.origin.device_id = std::move(device);
        e.payload.domain = std::move(domain);
        e.payload.event_type = std::move(event_type);
        e.payload.entity_id = std::move(entity_id);
        e.payload.data = std::move(data);
        e.integrity.previous_event_hash.reset();
        if (sequence > 1) {
            auto previous = TRY(database.query_one(
                "SELECT content_hash FROM ondova_continuity_ledger WHERE stream_id = ?1 AND stream_sequence = ?2",
                [](const ::talix::storage::Statement& row) { return row.column_text(0); }, e.stream_id, sequence - 1));
            if (previous) e.integrity.previous_event_hash = *previous;
        }
        ondova::ledger::testing::seal(e, ondova::ledger::testing::test_seed());
        TRY(database.exec("BEGIN IMMEDIATE"));
        Result<void> applied = ondova::ledger::insert_continuity_event(database, keys, e, now_text());
        if (applied) {
            auto projected = ondova::communications::apply_continuity_projection(database, keys, e);
            if (!projected) applied = fail(projected.error());
        }
        if (!applied) {
            (void)database.exec("ROLLBACK");
            return fail(applied.error());
        }
        TRY(database.exec("COMMIT"));
        return e;
    }

    json::Value ruvek_input(const std::string& conversation, const std::string& rrule = "FREQ=MINUTELY",
                            bool enabled = true) {
        return {{"title", "Morning summary"},  {"capability", "ruvek.prompt"}, {"conversationId", conversation},
                {"prompt", "Summarize my day"}, {"rrule", rrule},              {"timeZone", "Etc/UTC"},
                {"enabled", enabled}};
    }

    // Creates a schedule through the command; its record.
    json::Value create(const json::Value& input) {
        auto created = call("create_schedule", {{"input", input}});
        EXPECT_TRUE(created.ok) << created.error();
        return created.value;
    }

    ActiveAccountAuthority authority() {
        auto database = db();
        auto active = accounts::authority::active(database);
        EXPECT_TRUE(active) << active.error();
        return active ? *active : ActiveAccountAuthority{};
    }

    std::string run_status(const std::string& run_id) {
        return text("SELECT status FROM scheduler_runs WHERE run_id = '" + run_id + "'").value_or("-");
    }

    std::atomic<std::int64_t> m_clock_seconds{0};
    std::unique_ptr<ScriptedProvider> m_provider;
    std::shared_ptr<ruvek::integration::RuvekCommandState> m_ruvek;
    std::shared_ptr<SchedulerState> m_state;
};

}  // namespace talix::scheduler::testing
