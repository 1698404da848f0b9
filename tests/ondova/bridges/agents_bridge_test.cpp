// The agents bridge on a real workspace database, the real ledger store and
// projection, the production Ruvek state (its store and field cipher) and a
// private gnome-keyring holding the installation key, the continuity data
// keys and the Ruvek keys: which agents become candidates and in which
// form, one publication per candidate on one chain with the persona first,
// the runs that open no transaction, the phone's agent events applied to
// the persona or the imported agents (only the projection's current event),
// the persona renamed on the phone published back once, and a child
// stopped inside the materialization's transaction.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "accounts/account_authority.h"
#include "envelope_fixture.h"
#include "ondova/counting_keys.h"
#include "ondova/agent_candidates.h"
#include "ondova/agents_bridge.h"
#include "ondova/crypto/kept_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/bridge_hooks.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/projection/projection.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/run_to_end.h"
#include "support/keyring_suite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::ondova::agents_bridge {
namespace agents_bridge_test {

constexpr const char* T1 = "2026-03-01T10:00:00Z";
constexpr const char* T2 = "2026-03-01T11:00:00Z";
constexpr const char* T3 = "2026-03-01T12:00:00Z";
constexpr std::int64_t MAX_REVISION = std::numeric_limits<std::int64_t>::max();

std::string event_id_of(std::string_view material) {
    return "event.talix.agent." + ledger::continuity_hash(material).substr(0, 24);
}

// An agent event of account 42 from device.phone, signed like the phone's.
ledger::ContinuityEventEnvelope phone_agent(std::string event_id, std::string type, std::string entity_id,
                                            json::Value data, std::int64_t revision = 1) {
    auto e = ledger::testing::sample_envelope(1);
    e.event_id = std::move(event_id);
    e.entity_id = entity_id;
    e.revision = revision;
    e.tombstone = type == "agent.deleted";
    e.occurred_at = "2026-03-01T09:15:02Z";
    e.hlc.wall_time = "2026-03-01T09:15:02.000Z";
    e.origin.account_ref = "account.42";
    e.origin.device_id = "device.phone";
    e.payload.domain = "contacts.agents";
    e.payload.event_type = std::move(type);
    e.payload.entity_id = std::move(entity_id);
    e.payload.data = std::move(data);
    ledger::testing::seal(e, ledger::testing::test_seed());
    return e;
}

struct Published {
    std::string event_id;
    std::int64_t sequence = 0;
    std::optional<std::string> previous;
    std::string content_hash;
    std::string entity_id;
    std::string operation;
    std::int64_t revision = 0;
};

struct Imported {
    std::string name;
    std::string runtime;
    std::string role;
    std::string profile_json;
    std::string source_device_id;
    std::string updated_at;
    friend bool operator==(const Imported&, const Imported&) = default;
};

class AgentsBridge : public test::KeyringSuite {
protected:
    template <class F>
    auto with_store(F&& operation) {
        auto store = m_ruvek->open_store_for_authority(authority());
        EXPECT_TRUE(store) << store.error();
        return operation(*store);
    }

    void SetUp() override {
        require_keyring();
        auto dir = test::TempDir::create("talix-agents-bridge");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_dir->path().string());
        auto state = workspace::initialize_workspace_at(m_dir->path());
        ASSERT_TRUE(state) << state.error();
        auto ruvek = ruvek::integration::RuvekCommandState::production(m_dir->path(), nullptr);
        ASSERT_TRUE(ruvek) << ruvek.error();
        m_ruvek = *ruvek;
        auto opened = workspace::open_database(m_dir->path());
        ASSERT_TRUE(opened) << opened.error();
        m_db.emplace(std::move(*opened));
        auto signed_in = test::sign_in_workspace_account(*m_db, 42);
        ASSERT_TRUE(signed_in) << signed_in.error();
        identity::OsOndovaSigningKeyStore store;
        auto made = identity::ensure_ondova_installation_identity_with_store(*m_db, store);
        ASSERT_TRUE(made) << made.error();
        m_identity = *made;
        // The first opening writes the persona's defaults.
        auto persona = with_store([](ruvek::store::RuvekStore& s) { return s.identity(); });
        ASSERT_TRUE(persona) << persona.error();
        ASSERT_TRUE(db().exec("DELETE FROM agents"));
    }

    storage::Connection& db() { return *m_db; }
    std::string stream() { return "stream.agents.account.42." + m_identity.device_id; }
    accounts::authority::ActiveAccountAuthority authority() {
        auto active = accounts::authority::active(db());
        EXPECT_TRUE(active) << active.error();
        return active ? *active : accounts::authority::ActiveAccountAuthority{};
    }

    void set_persona(std::string name, std::string personality, std::string updated_at,
                     std::optional<std::string> avatar = std::nullopt, std::optional<std::string> voice = std::nullopt) {
        auto updated = with_store([&](ruvek::store::RuvekStore& s) {
            return s.update_identity({std::move(name), std::move(personality), std::move(avatar), std::move(voice)});
        });
        ASSERT_TRUE(updated) << updated.error();
        ASSERT_TRUE(db().execute("UPDATE ruvek_identity SET updated_at = ?1 WHERE owner_account_ref = 'account.42'",
                                 updated_at));
    }
    ruvek::types::RuvekIdentity persona() {
        auto read = with_store([](ruvek::store::RuvekStore& s) { return s.identity(); });
        EXPECT_TRUE(read) << read.error();
        return read ? *read : ruvek::types::RuvekIdentity{};
    }

    void add_agent(std::string id, std::string name, std::string updated_at, std::string runtime = "Claude Code",
                   std::string role = "assistant", std::string status = "active") {
        auto added = db().execute(
            "INSERT INTO agents (id, name, runtime, host_id, role, soul_path, working_directory, message_command, "
            "risk, status, updated_at) VALUES (?1, ?2, ?3, NULL, ?4, NULL, NULL, NULL, 'low', ?5, ?6)",
            id, name, runtime, role, status, updated_at);
        ASSERT_TRUE(added) << added.error();
    }
    // A contact projection row as the projection leaves one.
    void add_contact(std::string agent_id, std::optional<std::string> origin, std::int64_t revision,
                     std::string updated_at, bool tombstone = false) {
        auto added = db().execute(
            "INSERT INTO ondova_continuity_contacts_agents (owner_account_ref, entity_id, kind, agent_id, "
            "profile_json, origin_device_id, revision, tombstone, updated_at) "
            "VALUES ('account.42', ?1, 'agent', ?2, '{}', ?3, ?4, ?5, ?6)",
            agent_entity_id(agent_id), agent_id, origin, revision, tombstone, updated_at);
        ASSERT_TRUE(added) << added.error();
    }

    Result<std::vector<AgentContinuityCandidate>> candidates(bool with_ruvek = true) {
        return local_agent_candidates(db(), authority(), m_identity.device_id, with_ruvek ? m_ruvek.get() : nullptr);
    }
    Result<std::int64_t> materialize(bool with_ruvek = true) {
        return materialize_agent_continuity_events_with_state(db(), authority(), with_ruvek ? m_ruvek.get() : nullptr);
    }
    // The push's part: the ledger keeps the envelopes and the projection
    // sees each; then ingestion.
    Result<void> push(const std::vector<ledger::ContinuityEventEnvelope>& events, bool with_ruvek = true) {
        TRY(db().exec("BEGIN IMMEDIATE"));
        for (const auto& e : events) {
            auto projected = communications::apply_continuity_projection(db(), e);
            if (!projected) {
                (void)db().exec("ROLLBACK");
                return fail(projected.error());
            }
        }
        TRY(db().exec("COMMIT"));
        return ingest_agent_continuity_events_with_state(db(), events, authority(),
                                                          with_ruvek ? m_ruvek.get() : nullptr);
    }

    std::vector<Published> published() {
        auto rows = db().query_all(
            "SELECT event_id, stream_sequence, previous_event_hash, content_hash, entity_id, operation, revision "
            "FROM ondova_continuity_ledger WHERE stream_id = ?1 ORDER BY stream_sequence",
            [](const storage::Statement& row) {
                return Published{row.column_text(0), row.column_int64(1), row.column_optional_text(2),
                                 row.column_text(3), row.column_text(4),  row.column_text(5),
                                 row.column_int64(6)};
            },
            stream());
        EXPECT_TRUE(rows) << rows.error();
        return rows ? *rows : std::vector<Published>();
    }
    std::optional<Imported> imported(std::string_view id) {
        auto row = db().query_one(
            "SELECT name, runtime, role, profile_json, source_device_id, updated_at FROM ondova_imported_agents "
            "WHERE owner_account_ref = 'account.42' AND id = ?1",
            [](const storage::Statement& r) {
                return Imported{r.column_text(0), r.column_text(1), r.column_text(2),
                                r.column_text(3), r.column_text(4), r.column_text(5)};
            },
            id);
        EXPECT_TRUE(row) << row.error();
        return row ? *row : std::nullopt;
    }
    std::int64_t count(std::string_view sql) {
        auto n = db().query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); });
        EXPECT_TRUE(n) << n.error();
        return n && *n ? **n : -1;
    }
    std::int64_t ledger_rows() { return count("SELECT COUNT(*) FROM ondova_continuity_ledger"); }

    test::ScopedEnv m_env;
    std::optional<test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
    std::shared_ptr<ruvek::integration::RuvekCommandState> m_ruvek;
    identity::OndovaInstallationIdentity m_identity;
};

TEST_F(AgentsBridge, CandidatesArePersonaFirstThenProfilesByUpdateTimeAndId) {
    // No state and no profile: an empty list, not an error.
    const auto empty = candidates(false);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    set_persona("  Ruvek Prime ", "Direct.", T1, "https://a.example/r.png", "Nova");
    add_agent("scout", "  Scout  ", T2, "Claude Code", " NATIVE ");
    add_agent("agent.builder", "Builder", T1, "OpenAI Codex", "system");
    add_agent("atlas", "Atlas", T1, "", "helper");
    // Never published from here.
    add_agent("ruvek", "Ruvek row", T1);
    add_agent("gone", "Gone", T1, "x", "owner", "continuity-deleted");
    add_agent("Upper", "Upper", T1);
    add_agent("9lives", "Nine", T1);
    add_agent("blank", " \t ", T1);
    add_agent("wordy", std::string(81, 'w'), T1);
    add_agent("theirs", "Theirs", T1);
    add_contact("theirs", "device.phone", 1, "2026-01-01T00:00:00Z");
    add_agent("unnamed.origin", "Unnamed origin", T1);
    add_contact("unnamed.origin", std::string(), 1, "2026-01-01T00:00:00Z");
    // A projected origin of this device or none is this desktop's own.
    add_agent("mine", "Mine", T3);
    add_contact("mine", m_identity.device_id, 4, "2026-01-01T00:00:00Z");
    add_agent("legacy", "Legacy", T3);
    add_contact("legacy", std::nullopt, 2, "2026-01-01T00:00:00Z", true);

    const auto listed = candidates();
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (const auto& c : *listed) ids.push_back(c.agent_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"ruvek", "agent.builder", "atlas", "scout", "legacy", "mine"}));
    ASSERT_EQ(listed->size(), 6u);

    AgentContinuityCandidate ruvek{"ruvek",  "Ruvek Prime", "runtime.talix-native", "assistant", T1,
                                   "agent.upserted", "Direct.", "https://a.example/r.png", "Nova", 1};
    EXPECT_EQ((*listed)[0], ruvek);
    AgentContinuityCandidate builder{"agent.builder", "Builder", "runtime.openai-codex", "system", T1,
                                     "agent.upserted", std::nullopt, std::nullopt, std::nullopt, 1};
    EXPECT_EQ((*listed)[1], builder);
    EXPECT_EQ((*listed)[2].runtime_id, "runtime.external");
    EXPECT_EQ((*listed)[2].relationship, "external");
    EXPECT_EQ((*listed)[3].display_name, "Scout");
    EXPECT_EQ((*listed)[3].relationship, "assistant");
    EXPECT_EQ((*listed)[3].runtime_id, "runtime.claude-code");
    // A projected tombstone is republished as a customisation.
    EXPECT_EQ((*listed)[4].event_type, "agent.customized");
    EXPECT_EQ((*listed)[4].revision, 3);
    EXPECT_EQ((*listed)[5].event_type, "agent.customized");
    EXPECT_EQ((*listed)[5].revision, 5);

    // Without the Ruvek state the profiles alone.
    const auto without = candidates(false);
    ASSERT_TRUE(without) << without.error();
    ASSERT_EQ(without->size(), 5u);
    EXPECT_EQ(without->front().agent_id, "agent.builder");
}

TEST_F(AgentsBridge, TheNewerTestAndTheRevisionRule) {
    const struct {
        const char* name;
        std::optional<std::int64_t> projected_revision;  // none: no projection row
        std::string projected_at;
        bool tombstone;
        std::string local_at;
        std::optional<std::int64_t> revision;  // none: not a candidate
    } cases[] = {
        {"no projection row", std::nullopt, "", false, T1, 1},
        {"the same update time", 3, T1, false, T1, std::nullopt},
        {"an earlier update time", 3, T2, false, T1, std::nullopt},
        {"a later update time", 3, T1, false, T2, 4},
        {"a longer text with the same start is later", 3, T1, false, std::string(T1) + "x", 4},
        {"a tombstone with the same update time", 3, T1, true, T1, 4},
        {"revision 0", 0, T1, false, T2, 1},
        {"a negative revision", -5, T1, false, T2, 1},
        {"the largest revision stays", MAX_REVISION, T1, false, T2, MAX_REVISION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db().exec("DELETE FROM agents; DELETE FROM ondova_continuity_contacts_agents"));
        add_agent("scout", "Scout", c.local_at);
        if (c.projected_revision) add_contact("scout", std::nullopt, *c.projected_revision, c.projected_at, c.tombstone);
        const auto listed = candidates(false);
        ASSERT_TRUE(listed) << listed.error();
        if (!c.revision) {
            EXPECT_TRUE(listed->empty());
            continue;
        }
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front().revision, *c.revision);
        EXPECT_EQ(listed->front().event_type, c.projected_revision ? "agent.customized" : "agent.upserted");
    }
}

TEST_F(AgentsBridge, APersonaWhoseTextsBreakTheContractIsLeftOutSilently) {
    const struct {
        const char* name;
        std::string display_name;
        std::string personality;
        std::optional<std::string> avatar;
        std::optional<std::string> voice;
        bool published;
    } cases[] = {
        {"within the limits", std::string(80, 'n'), std::string(400, 'p'), std::string(160, 'a'), std::string(80, 'v'),
         true},
        {"a personality of 401 characters", "Ruvek", " " + std::string(401, 'p') + " ", std::nullopt, std::nullopt,
         false},
        {"a display name of 81 characters", std::string(81, 'n'), "Direct.", std::nullopt, std::nullopt, false},
        {"an avatar of 161 characters", "Ruvek", "Direct.", std::string(161, 'a'), std::nullopt, false},
        {"a voice of 81 characters", "Ruvek", "Direct.", std::nullopt, std::string(81, 'v'), false},
    };
    add_agent("scout", "Scout", T1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_persona(c.display_name, c.personality, T2, c.avatar, c.voice);
        const auto listed = candidates();
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), c.published ? 2u : 1u);
        EXPECT_EQ(listed->front().agent_id, c.published ? "ruvek" : "scout");
    }
}

TEST_F(AgentsBridge, PublishesEachCandidateOnceOnOneChainWithThePersonaFirst) {
    set_persona("Ruvek", "Direct.", T3);
    add_agent("scout", "Scout", T1);
    add_agent("builder", "Builder", T2);

    const auto first = materialize();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 3);
    const auto events = published();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event_id, event_id_of(std::string("ruvek:1:agent.upserted:") + T3));
    EXPECT_EQ(events[1].event_id, event_id_of(std::string("scout:1:agent.upserted:") + T1));
    EXPECT_EQ(events[2].event_id, event_id_of(std::string("builder:1:agent.upserted:") + T2));
    EXPECT_EQ(events[0].entity_id, "agent.ruvek");
    EXPECT_FALSE(events[0].previous.has_value());
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(events[i].entity_id);
        EXPECT_EQ(events[i].sequence, static_cast<std::int64_t>(i) + 1);
        EXPECT_EQ(events[i].operation, "agent.upserted");
        if (i > 0) {
            EXPECT_EQ(events[i].previous, events[i - 1].content_hash);
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE entity_type = 'contacts.agents' AND "
                    "signature_algorithm = 'Ed25519' AND signature_key_id = '" +
                    m_identity.public_key.key_id + "' AND source_device_id = '" + m_identity.device_id +
                    "' AND origin_product = 'talix'"),
              3);
    // Projected like accepted events: the contact rows now match, so a
    // second run has no candidate at all.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_contacts_agents WHERE kind = 'agent' AND "
                    "updated_at IN ('2026-03-01T10:00:00Z', '2026-03-01T11:00:00Z', '2026-03-01T12:00:00Z')"),
              3);
    const auto second = materialize();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, 0);
    EXPECT_EQ(ledger_rows(), 3);

    // A later edit of one profile is a customisation continuing the chain.
    ASSERT_TRUE(db().exec("UPDATE agents SET name = 'Scout II', updated_at = '2026-03-02T08:00:00Z' "
                          "WHERE id = 'scout'"));
    const auto third = materialize();
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(*third, 1);
    const auto after = published();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].event_id, event_id_of("scout:2:agent.customized:2026-03-02T08:00:00Z"));
    EXPECT_EQ(after[3].operation, "agent.customized");
    EXPECT_EQ(after[3].revision, 2);
    EXPECT_EQ(after[3].previous, after[2].content_hash);
}

using ::talix::ondova::key_counting::CountingKeys;

// Once the persona is published, a run (every background sync) settles it
// by its update time alone and reads none of its keys; an edit of it is
// read, and published, as before.
TEST_F(AgentsBridge, APublishedPersonaIsSettledByItsUpdateTimeWithoutItsKeys) {
    set_persona("Ruvek", "Direct.", T1);
    crypto::OsContinuityKeyStore keyring;
    CountingKeys keys(keyring);
    ruvek::integration::RuvekCommandState::Services services;
    services.workspace_root = m_dir->path();
    services.field_cipher = std::make_shared<const ruvek::cipher::TalixRuvekFieldCipher>(
        (m_dir->path() / "system" / "talix.db").string(), keys);
    const auto counted = std::make_shared<ruvek::integration::RuvekCommandState>(std::move(services));
    const auto run = [&] { return materialize_agent_continuity_events_with_state(db(), authority(), counted.get()); };

    const auto first = run();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 1);
    EXPECT_GT(keys.loads, 0);
    keys.loads = 0;
    const auto settled = run();
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(*settled, 0);
    EXPECT_EQ(keys.loads, 0);

    set_persona("Ruvek Prime", "Direct.", T2);
    keys.loads = 0;
    const auto edited = run();
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ(*edited, 1);
    EXPECT_GT(keys.loads, 0);
    const auto events = published();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event_id, event_id_of(std::string("ruvek:2:agent.customized:") + T2));
}

// Regression: inside the caller's transaction (the served pull) the
// persona was read through the store's own connection, which waited out its
// busy time-out behind the caller's write lock and dropped the persona.
TEST_F(AgentsBridge, InsideTheCallersTransactionThePersonaIsPublishedToo) {
    set_persona("Ruvek", "Direct.", T1);
    add_agent("scout", "Scout", T2);
    ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
    const auto run = materialize();
    ASSERT_TRUE(db().exec(run ? "COMMIT" : "ROLLBACK"));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, 2);
    const auto events = published();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].entity_id, "agent.ruvek");
    EXPECT_EQ(events[1].entity_id, "agent.scout");
}

// Regression: every pull of the phone collected the persona with an
// operation scope of the Ruvek cipher, which read the account's data key
// from the keyring again each time (and each read kept memory in the
// Secret Service client library): the program grew with every pull. Inside
// the caller's transaction the persona now opens with the caller's keys, so
// the pull's kept keys read the keyring once for any number of pulls and the
// cipher's own key store not at all; without keys the cipher's scope reads
// it on every collection, as before.
TEST_F(AgentsBridge, InsideTheCallersTransactionThePersonaOpensWithTheCallersKeys) {
    set_persona("Ruvek", "Direct.", T1);
    crypto::OsContinuityKeyStore keyring;
    CountingKeys cipher_keys(keyring);
    const auto production = m_ruvek->field_cipher();
    ASSERT_TRUE(production);
    auto counted = std::make_shared<ruvek::integration::RuvekCommandState>(ruvek::integration::RuvekCommandState::Services{
        .workspace_root = m_dir->path(),
        .memory = m_ruvek->memory(),
        .field_cipher = std::make_shared<const ruvek::cipher::TalixRuvekFieldCipher>(production->database_path(),
                                                                                      cipher_keys),
        .credentials = m_ruvek->credentials(),
        .mcp_secrets = nullptr,
        .validate_memory_session = m_ruvek->validate_memory_session(),
        .provider_endpoints = {},
        .provider_state = {},
    });
    CountingKeys behind_kept(keyring);
    crypto::KeptContinuityKeys kept(behind_kept, [] { return std::uint64_t{0}; });
    constexpr int PULLS = 3;
    for (const bool with_keys : {true, false}) {
        SCOPED_TRACE(with_keys ? "with the caller's kept keys" : "with the cipher's own scope");
        cipher_keys.loads = 0;
        behind_kept.loads = 0;
        ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
        for (int pull = 0; pull < PULLS; ++pull) {
            auto keys = kept.for_holder("account.42@1");
            const auto found = with_keys ? local_agent_candidates(db(), authority(), m_identity.device_id, counted.get(), keys)
                                         : local_agent_candidates(db(), authority(), m_identity.device_id, counted.get());
            ASSERT_TRUE(found) << found.error();
            ASSERT_FALSE(found->empty());
            EXPECT_EQ(found->front().agent_id, RUVEK_AGENT_ID);
            EXPECT_EQ(found->front().display_name, "Ruvek");
        }
        ASSERT_TRUE(db().exec("ROLLBACK"));
        if (with_keys) {
            EXPECT_EQ(cipher_keys.loads, 0);
            EXPECT_EQ(behind_kept.loads, 1);
        } else {
            EXPECT_GE(cipher_keys.loads, PULLS);
            EXPECT_EQ(behind_kept.loads, 0);
        }
    }
}

TEST_F(AgentsBridge, NothingToPublishReturnsZeroWithoutATransaction) {
    ASSERT_TRUE(db().set_busy_timeout(0));
    auto other = workspace::open_database(m_dir->path());
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(other->set_busy_timeout(0));
    auto run_locked = [&](bool with_ruvek) {
        EXPECT_TRUE(other->exec("BEGIN IMMEDIATE"));
        auto run = materialize(with_ruvek);
        EXPECT_TRUE(other->exec("ROLLBACK"));
        return run;
    };
    const auto none = run_locked(false);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, 0);

    add_agent("scout", "Scout", T1);
    const auto locked = run_locked(false);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "Unable to begin agent continuity materialization: database is locked");
    EXPECT_EQ(ledger_rows(), 0);
    const auto published_now = materialize(false);
    ASSERT_TRUE(published_now) << published_now.error();
    EXPECT_EQ(*published_now, 1);
    const auto nothing_new = run_locked(false);
    ASSERT_TRUE(nothing_new) << nothing_new.error();
    EXPECT_EQ(*nothing_new, 0);
}

TEST_F(AgentsBridge, AChangeOfAccountRefusesTheRun) {
    add_agent("scout", "Scout", T1);
    const auto captured = authority();
    auto signed_in = test::sign_in_workspace_account(db(), 43);
    ASSERT_TRUE(signed_in) << signed_in.error();
    const auto run = materialize_agent_continuity_events_with_state(db(), captured, nullptr);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), accounts::authority::AUTHORITY_CHANGED);
    EXPECT_EQ(ledger_rows(), 0);
    const auto ingested = ingest_agent_continuity_events_with_state(db(), {}, captured, nullptr);
    ASSERT_FALSE(ingested);
    EXPECT_EQ(ingested.error(), accounts::authority::AUTHORITY_CHANGED);
}

TEST_F(AgentsBridge, ImportedAgentsAreUpsertedWithTheMergedProfileOrDeleted) {
    const auto created = phone_agent("event.phone.scout.1", "agent.upserted", "agent.scout",
                                     {{"agentId", " scout "}, {"displayName", " Scout "}}, 1);
    ASSERT_TRUE(push({created}));
    EXPECT_EQ(imported("scout"),
              (Imported{"Scout", "runtime.external", "external", R"({"displayName":" Scout "})", "device.phone",
                        "2026-03-01T09:15:02Z"}));

    // Only capabilities: name, runtime and role stay; the profile grows.
    const auto capabilities = phone_agent("event.phone.scout.2", "agent.customized", "agent.scout",
                                          {{"agentId", "scout"}, {"capabilities", {"chat", "tool:run"}}}, 2);
    ASSERT_TRUE(push({capabilities}));
    EXPECT_EQ(imported("scout")->profile_json, R"({"capabilities":["chat","tool:run"],"displayName":" Scout "})");
    EXPECT_EQ(imported("scout")->name, "Scout");

    auto voice = phone_agent("event.phone.scout.3", "agent.customized", "agent.scout",
                             {{"agentId", "scout"}, {"voice", "Nova"}, {"runtimeId", "runtime.codex"},
                              {"relationship", "system"}},
                             3);
    voice.origin.device_id = "device.tablet";
    ledger::testing::seal(voice, ledger::testing::test_seed());
    ASSERT_TRUE(push({voice}));
    EXPECT_EQ(imported("scout"),
              (Imported{"Scout", "runtime.codex", "system",
                        R"({"capabilities":["chat","tool:run"],"displayName":" Scout ","relationship":"system",)"
                        R"("runtimeId":"runtime.codex","voice":"Nova"})",
                        "device.tablet", "2026-03-01T09:15:02Z"}));

    // A stored profile that is not an object counts as empty.
    ASSERT_TRUE(db().exec("UPDATE ondova_imported_agents SET profile_json = '[1]' WHERE id = 'scout'"));
    ASSERT_TRUE(push({phone_agent("event.phone.scout.4", "agent.customized", "agent.scout",
                                  {{"agentId", "scout"}, {"avatar", "a.png"}}, 4)}));
    EXPECT_EQ(imported("scout")->profile_json, R"({"avatar":"a.png"})");

    // An older event that the projection did not keep changes nothing, and
    // neither does a replay of the first one.
    ASSERT_TRUE(push({phone_agent("event.phone.scout.old", "agent.customized", "agent.scout",
                                  {{"agentId", "scout"}, {"displayName", "Old"}}, 2),
                      created}));
    EXPECT_EQ(imported("scout")->name, "Scout");

    // A customisation of an agent never imported, without a name.
    const auto nameless = push({phone_agent("event.phone.nameless", "agent.customized", "agent.nameless",
                                            {{"agentId", "nameless"}, {"voice", "Nova"}})});
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error(), CUSTOMIZED_NEEDS_NAME);

    // Deletions: the row goes; one never imported changes nothing.
    ASSERT_TRUE(push({phone_agent("event.phone.scout.del", "agent.deleted", "agent.scout",
                                  {{"agentId", "scout"}, {"deleted", true}}, 5),
                      phone_agent("event.phone.ghost.del", "agent.deleted", "agent.ghost",
                                  {{"agentId", "ghost"}, {"deleted", true}}, 1)}));
    EXPECT_EQ(imported("scout"), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_imported_agents"), 0);
    // The shared agents table is never written by ingestion.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agents"), 0);
}

TEST_F(AgentsBridge, IngestionStopsAtTheFirstRefusalKeepingWhatCameBefore) {
    auto of_account = [](std::string account) {
        auto e = phone_agent("event.phone.bad", "agent.upserted", "agent.bad", {{"agentId", "bad"}, {"displayName", "B"}});
        e.origin.account_ref = std::move(account);
        return e;
    };
    struct Case {
        const char* name;
        ledger::ContinuityEventEnvelope envelope;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"another account's origin", of_account("account.7"), std::string(accounts::authority::OTHER_ACCOUNT)},
        {"an origin that is not canonical", of_account("account.042"),
         std::string(accounts::ref::ACCOUNT_REF_NOT_CANONICAL)},
        {"a refused envelope", phone_agent("event.phone.bad", "agent.upserted", "agent.bad", {{"agentId", "bad"}}),
         "agent.upserted requires displayName"},
        {"a deletion of the persona",
         phone_agent("event.phone.ruvek.del", "agent.deleted", "agent.ruvek", {{"agentId", "ruvek"}, {"deleted", true}},
                     9),
         std::string(RUVEK_TOMBSTONE_REFUSED)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db().exec("DELETE FROM ondova_imported_agents"));
        // Later event ids win the projection's tie-break over earlier ones.
        const auto before = phone_agent("event.phone.before." + std::to_string(i), "agent.upserted", "agent.before",
                                        {{"agentId", "before"}, {"displayName", "Before"}});
        const auto after = phone_agent("event.phone.after." + std::to_string(i), "agent.upserted", "agent.after",
                                       {{"agentId", "after"}, {"displayName", "After"}});
        // Ingestion alone: the projection of another account's envelope
        // would refuse it first.
        ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
        for (const auto* e : {&before, &after}) ASSERT_TRUE(communications::apply_continuity_projection(db(), *e));
        if (c.envelope.origin.account_ref == "account.42") {
            ASSERT_TRUE(communications::apply_continuity_projection(db(), c.envelope));
        }
        ASSERT_TRUE(db().exec("COMMIT"));
        const auto refused =
            ingest_agent_continuity_events_with_state(db(), {before, c.envelope, after}, authority(), m_ruvek.get());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.sentence);
        EXPECT_TRUE(imported("before").has_value());
        EXPECT_FALSE(imported("after").has_value());
    }
    EXPECT_EQ(persona().display_name, "Ruvek");
}

TEST_F(AgentsBridge, APersonaRenamedOnThePhoneIsPublishedBackOnce) {
    set_persona("Ruvek", "Direct.", T1, "https://a.example/r.png");
    const auto first = materialize();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 1);

    // Without the Ruvek state the phone's change is skipped.
    const auto rename = phone_agent("event.phone.ruvek.2", "agent.customized", "agent.ruvek",
                                    {{"agentId", "ruvek"}, {"displayName", "  Juniper "},
                                     {"runtimeId", "runtime.other"}, {"relationship", "owner"}},
                                    2);
    ASSERT_TRUE(push({rename}, false));
    EXPECT_EQ(persona().display_name, "Ruvek");

    // With it: the name changes, the absent avatar keeps the current one.
    ASSERT_TRUE(push({rename}));
    const auto renamed = persona();
    EXPECT_EQ(renamed.display_name, "Juniper");
    EXPECT_EQ(renamed.personality, "Direct.");
    EXPECT_EQ(renamed.avatar_uri, "https://a.example/r.png");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_imported_agents"), 0);

    // The change is newer than the phone's event: published once, as a
    // customisation past the phone's revision; then nothing.
    const auto back = materialize();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, 1);
    const auto events = published();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].entity_id, "agent.ruvek");
    EXPECT_EQ(events[1].operation, "agent.customized");
    EXPECT_EQ(events[1].revision, 3);
    EXPECT_EQ(events[1].event_id, event_id_of("ruvek:3:agent.customized:" + renamed.updated_at));
    const auto again = materialize();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 0);

    // A deletion of the persona is refused; a customisation without the
    // state changes nothing and succeeds.
    const auto deleted = push({phone_agent("event.phone.ruvek.del", "agent.deleted", "agent.ruvek",
                                           {{"agentId", "ruvek"}, {"deleted", true}}, 4)});
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), RUVEK_TOMBSTONE_REFUSED);
    EXPECT_EQ(persona().display_name, "Juniper");
}

TEST_F(AgentsBridge, InstallingKeepsTheFirstState) {
    // The slot is process-wide and written once: no other case installs.
    const auto empty = install_ruvek_continuity_state(nullptr);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), INSTALL_FAILED);
    EXPECT_EQ(ruvek_continuity_state(), nullptr);
    ASSERT_TRUE(install_ruvek_continuity_state(m_ruvek));
    auto second = ruvek::integration::RuvekCommandState::production(m_dir->path(), nullptr);
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(install_ruvek_continuity_state(*second));
    ASSERT_TRUE(install_ruvek_continuity_state(nullptr));
    EXPECT_EQ(ruvek_continuity_state(), m_ruvek.get());

    // The entry points use the installed state: the persona comes first.
    add_agent("scout", "Scout", T1);
    const auto run = materialize_agent_continuity_events_for_authority(db(), authority());
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, 2);
    EXPECT_EQ(published().front().entity_id, "agent.ruvek");
}

class AgentsBridgeCrash : public AgentsBridge {};

TEST_F(AgentsBridgeCrash, StoppedInsideTheTransactionLeavesNothingAndTheRerunPublishesEachOnce) {
    add_agent("scout", "Scout", T1);
    add_agent("builder", "Builder", T2);
    add_agent("atlas", "Atlas", T3);
    const std::string helper = test::in_build_tree(TALIX_BRIDGES_CRASH_HELPER);
    const std::string database = (m_dir->path() / "system" / "talix.db").string();
    for (const char* failpoint : {"continuity_bridge.inserted", "continuity_bridge.projected"}) {
        SCOPED_TRACE(failpoint);
        const auto stopped =
            test::run_to_failpoint({helper, database, "agents"}, failpoint, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        m_db.reset();
        auto reopened = workspace::open_database(m_dir->path());
        ASSERT_TRUE(reopened) << reopened.error();
        m_db.emplace(std::move(*reopened));
        EXPECT_EQ(ledger_rows(), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_entities"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_contacts_agents"), 0);
    }

    const auto ran = test::run_to_end({helper, database, "agents"});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, "3\n");
    const auto rerun = materialize(false);
    ASSERT_TRUE(rerun) << rerun.error();
    EXPECT_EQ(*rerun, 0);
    const auto events = published();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].entity_id, "agent.scout");
    EXPECT_EQ(events[2].entity_id, "agent.atlas");
    EXPECT_EQ(events[2].sequence, 3);
}

}  // namespace agents_bridge_test
}  // namespace talix::ondova::agents_bridge
