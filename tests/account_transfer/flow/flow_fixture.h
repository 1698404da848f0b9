// A two-account workspace for the transfer flow: made by the workspace's own
// initialisation with the destination (account 7) signed in, plan rows and
// memory records of the source (account 8), both accounts' memory keys in
// the suite's private keyring, the install root in a temporary data folder,
// and the account-service stand-in on loopback HTTPS knowing both accounts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account_transfer/plan.h"
#include "account_transfer/tables.h"
#include "account_transfer/preview/command/command.h"
#include "account_transfer/requests/control_actions.h"
#include "account_transfer/requests/execute.h"
#include "account_transfer/requests/record.h"
#include "account_transfer/service/transport.h"
#include "account_transfer/state_folder.h"
#include "base/json.h"
#include "dispatcher/record_codec.h"
#include "memory/cipher/key_store.h"
#include "memory/ledger/store.h"
#include "memory/wiki/store.h"
#include "sessions/auto_attach.h"
#include "sessions/schema.h"
#include "sessions/tick.h"
#include "plans/store.h"
#include "support/account_service_standin.h"
#include "support/numbered_memory_record.h"
#include "support/signed_in_commands.h"
#include "support/file_text.h"

#include "support/two_accounts.h"

namespace talix::account_transfer::flow_fixture {

namespace fs = std::filesystem;

inline constexpr std::string_view SOURCE = "account.8";
inline constexpr std::string_view DESTINATION = "account.7";
inline constexpr std::string_view SOURCE_LOGIN = "sam@example.com";
inline constexpr std::string_view DESTINATION_LOGIN = "ada@example.com";
// Distinctive texts, so a scan of every file finds any copy.
inline constexpr std::string_view SOURCE_PASSWORD = "src-Pw-7c1e9 staple";
inline constexpr std::string_view DESTINATION_PASSWORD = "dst-Pw-55d2a battery";
inline constexpr int PLAN_ROWS = 12;
inline constexpr int MEMORY_RECORDS = 3;

inline consent::Password password(std::string_view text) {
    auto made = consent::Password::make(std::string(text));
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
}

inline requests::ExecuteParams destination_params(const std::string& transfer_id) {
    return {transfer_id, std::string(DESTINATION_LOGIN), password(DESTINATION_PASSWORD)};
}

class TransferFlowSuite : public test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("talix-transfer-flow", 7);
        if (HasFatalFailure()) return;
        // The address the destination signs in with, as a sign-in records it.
        exec("UPDATE account_state SET email = '" + std::string(DESTINATION_LOGIN) + "' WHERE id = 'default'");
        m_data = m_dir->path() / "data";
        fs::create_directories(m_data);
        m_env.set("XDG_DATA_HOME", m_data.string());
        auto standin = test::AccountServiceStandin::start(std::string(DESTINATION_LOGIN),
                                                           std::string(DESTINATION_PASSWORD), 7);
        ASSERT_TRUE(standin) << standin.error();
        m_service = std::move(*standin);
        m_service->add_account(std::string(SOURCE_LOGIN), std::string(SOURCE_PASSWORD), 8);
        m_env.set("TALIX_ACCOUNT_SERVICE_URL", m_service->base_url());
        m_env.set("TALIX_ACCOUNT_SERVICE_CA_FILE", m_service->ca_file().string());
        seed_source();
        index_coding_session();
    }

    // Both accounts signed in on this computer with Claude Code and Codex
    // installed: each account's session index attached the home's agent
    // folders as its own sources at its own sign-in (the source's earlier)
    // and indexed the one Claude Code session, as the scheduler's slice does
    // it: migration, the automatic attach, one indexing pass.
    void index_coding_session() {
        const fs::path home = m_dir->path() / "home";
        test::plant_claude_transcript(home);
        fs::create_directories(home / ".codex" / "sessions");
        m_env.set("HOME", home.string());
        for (std::string_view account : {SOURCE, DESTINATION}) {
            SCOPED_TRACE(std::string(account));
            auto store = memory::ledger::MemoryStore::open(migrate::ledger_database(m_root, account).string());
            ASSERT_TRUE(store) << store.error();
            auto& index = store->connection();
            auto migrated = sessions::migrate(index);
            ASSERT_TRUE(migrated) << migrated.error();
            auto attached = sessions::auto_attach(index, home);
            ASSERT_TRUE(attached) << attached.error();
            if (account == SOURCE) {
                auto earlier = index.exec("UPDATE session_sources SET attached_at = '2026-01-01T08:00:00Z'");
                ASSERT_TRUE(earlier) << earlier.error();
            }
            auto ticked = sessions::tick(index, 1 << 20, 5000);
            ASSERT_TRUE(ticked) << ticked.error();
            auto sources = index.query_one("SELECT COUNT(*) FROM session_sources WHERE state = 'attached'",
                                           [](const storage::Statement& r) { return r.column_int64(0); });
            ASSERT_TRUE(sources && *sources) << (sources ? "no row" : sources.error());
            ASSERT_EQ(**sources, 2) << "the Claude Code and Codex folders are attached";
            auto turns = index.query_one("SELECT COUNT(*) FROM runtime_session_fts",
                                         [](const storage::Statement& r) { return r.column_int64(0); });
            ASSERT_TRUE(turns && *turns) << (turns ? "no row" : turns.error());
            ASSERT_EQ(**turns, 2) << "the transcript's two turns are in the full-text index";
        }
    }

    fs::path install_root() const { return m_data / "com.corvantis.zirivuv" / "TALIX_OS"; }
    fs::path state() const { return state_folder(install_root()); }
    // Safety snapshot folders in the state folder.
    std::size_t snapshot_count() const {
        std::size_t count = 0;
        std::error_code ec;
        for (fs::directory_iterator it(state() / "snapshots", ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory()) ++count;
        return count;
    }

    void seed_source() {
        {
            auto database = db();
            auto made = plans::ensure_plans_table(database);
            ASSERT_TRUE(made) << made.error();
        }
        for (int i = 0; i < PLAN_ROWS; ++i)
            exec("INSERT INTO plans VALUES ('" + std::string(SOURCE) + "', 'plan-" + std::to_string(i) +
                 "', '{\"id\":\"plan-" + std::to_string(i) + "\",\"title\":\"Plan\",\"body\":\"Dig.\"}', " +
                 std::to_string(i) + ")");
        for (std::string_view account : {SOURCE, DESTINATION}) {
            auto key = memory::cipher::load_or_create(account);
            ASSERT_TRUE(key) << key.error();
            const fs::path ledger = migrate::ledger_database(m_root, account);
            fs::create_directories(ledger.parent_path());
            auto store = memory::ledger::MemoryStore::open(ledger.string());
            ASSERT_TRUE(store) << store.error();
            auto wiki = memory::wiki::ensure_schema(store->connection());
            ASSERT_TRUE(wiki) << wiki.error();
            if (account != SOURCE) continue;
            for (int i = 0; i < MEMORY_RECORDS; ++i) {
                auto record = memory_record(i);
                // The first is sealed, so a move re-seals it under the
                // destination's key.
                if (i == 0) record.field_classification = memory::types::MemoryFieldClassification::sensitive;
                auto written = i == 0 ? store->write_sensitive(record, std::nullopt, **key)
                                      : store->write(record, std::nullopt);
                ASSERT_TRUE(written) << written.error();
            }
        }
    }

    static memory::types::MemoryRecord memory_record(int i) {
        auto r = talix::test::numbered_memory_record(i, SOURCE, "agent.w");
        if (!r) throw std::runtime_error(r.error());
        return std::move(*r);
    }

    std::int64_t destination_plans() {
        return count("SELECT COUNT(*) FROM plans WHERE owner_account_ref = '" + std::string(DESTINATION) + "'");
    }
    // Live (not tombstoned) records of the destination's memory ledger.
    std::int64_t destination_memories() {
        auto ledger = storage::Connection::open(migrate::ledger_database(m_root, DESTINATION).string(),
                                                {storage::OpenMode::ReadOnly, false});
        if (!ledger) return -1;
        auto n = ledger->query_one("SELECT COUNT(*) FROM memory_records WHERE tombstone = 0",
                                   [](const storage::Statement& r) { return r.column_int64(0); });
        return n && *n ? **n : -1;
    }

    // The stored record, as the owner's next step would read it.
    requests::TransferRecord record(const std::string& transfer_id) {
        auto loaded = requests::load(state(), transfer_id);
        if (!loaded) throw std::runtime_error(loaded.error());
        return *loaded;
    }
    void rewrite(const requests::TransferRecord& changed) {
        auto saved = requests::save(state(), changed);
        ASSERT_TRUE(saved) << saved.error();
    }

    std::string prepare() {
        requests::PrepareParams params{std::string(SOURCE), std::string(SOURCE_LOGIN), std::string(DESTINATION_LOGIN),
                                       password(SOURCE_PASSWORD), std::nullopt};
        auto prepared = requests::control_prepare(std::move(params));
        if (!prepared) throw std::runtime_error("prepare: " + prepared.error());
        return (*prepared)["transferId"].get<std::string>();
    }

    // The step context the production frame builds, with a fixed clock and
    // retry delay for the cases that need them.
    struct StepContext {
        std::unique_ptr<service::HttpTransport> transport;
        migrate::KeyringCiphers ciphers;
        requests::TransferContext context;
    };
    std::unique_ptr<StepContext> step_context(std::chrono::system_clock::time_point now,
                                              std::chrono::milliseconds retry_delay = std::chrono::milliseconds(0),
                                              const migrate::CipherProvider* ciphers = nullptr) {
        auto transport = service::HttpTransport::production();
        if (!transport) throw std::runtime_error(transport.error());
        auto out = std::make_unique<StepContext>();
        out->transport = std::make_unique<service::HttpTransport>(std::move(*transport));
        out->context.retry_delay = retry_delay;
        out->context.transport = out->transport.get();
        out->context.ciphers = ciphers ? ciphers : &out->ciphers;
        out->context.workspace_root = m_root;
        out->context.state_folder = state();
        out->context.preview = [](std::string_view source) { return preview::preview_for_signed_in(source); };
        out->context.now = std::chrono::floor<std::chrono::seconds>(now);
        return out;
    }

    // Every file below the temporary folder that holds one of `secrets`.
    std::vector<std::string> files_holding(const std::vector<std::string>& secrets) const {
        std::vector<std::string> hits;
        for (const auto& entry : fs::recursive_directory_iterator(m_dir->path())) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text = ::talix::test::stream_text(in);
            for (const std::string& secret : secrets)
                if (!secret.empty() && text.find(secret) != std::string::npos)
                    hits.push_back(entry.path().string() + " holds a secret");
        }
        return hits;
    }

    fs::path m_data;
    std::unique_ptr<test::AccountServiceStandin> m_service;
};

}  // namespace talix::account_transfer::flow_fixture
