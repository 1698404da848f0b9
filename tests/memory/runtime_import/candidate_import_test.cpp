// The runtime memory commands through the real dispatcher over real account
// ledgers, with the memory files in a temporary home named by HOME and
// CODEX_HOME: discovery answers metadata only, one reviewed candidate is
// imported once, and every way the review can go stale (the file edited, the
// section moved, another account, signed out) refuses without writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "memory/commands/local_state.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/reads.h"
#include "memory/runtime_import/candidate_import.h"
#include "memory/runtime_import/command_table.h"
#include "support/scoped_env.h"
#include "tree.h"

namespace talix::memory::runtime_import::test {
namespace candidate_import_test {

using commands::MemoryCommandSession;

struct Answer {
    bool ok = false;
    json::Value value;
    std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

std::shared_ptr<cipher::MemoryFieldCipher> account_cipher(std::string_view account_ref) {
    const std::string digest = crypto::sha256_hex(account_ref);
    std::vector<std::uint8_t> key(digest.begin(), digest.begin() + 32);
    auto made = cipher::Aes256GcmMemoryFieldCipher::from_key("memory.key." + std::string(account_ref),
                                                             SecretBuffer(key));
    if (!made) throw std::runtime_error(made.error());
    return *made;
}

class RuntimeMemoryCommands : public commands::test::LocalMemoryState {
protected:
    void SetUp() override {
        LocalMemoryState::SetUp();
        if (HasFatalFailure()) return;
        // Each account has a key of its own, as each has in the keyring, so
        // the candidate ids of two accounts differ.
        auto config = this->config();
        config.field_cipher_source =
            [](std::string_view ref) -> Result<std::shared_ptr<cipher::MemoryFieldCipher>> { return account_cipher(ref); };
        auto state = commands::MemoryCommandState::production(std::move(config));
        ASSERT_TRUE(state) << state.error();
        m_state = *state;
        m_state->with_artifact_workspace_root(m_root);
        m_home = m_dir->path() / "home";
        m_claude = m_home / ".claude";
        m_codex = m_dir->path() / "codex-home";
        fs::create_directories(m_home);
        m_env.set("HOME", m_home.string());
        m_env.set("CODEX_HOME", m_codex.string());
        activate(7);
        m_states->manage(m_state);
        auto created = dispatcher::Dispatcher::create({command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override {
        m_executor->shutdown();
        testing::set_race_hook({});
    }

    Answer call(const std::string& command, const json::Value& arguments = json::Value::object()) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, arguments, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {false, "<no answer>"};
        auto value = json::parse_strict(answers[0].value.dump());
        return {answers[0].status == dispatcher::ReplyStatus::resolved, value ? *value : json::Value()};
    }

    Answer import(const std::string& id) {
        return call("import_runtime_memory_candidates",
                    json::Value{{"request", json::Value{{"candidateIds", json::Value::array({id})}}}});
    }

    // The candidates of a fresh discovery, by title.
    std::map<std::string, std::string> discover_ids() {
        const auto found = call("discover_runtime_memory");
        EXPECT_TRUE(found.ok) << found.error();
        std::map<std::string, std::string> ids;
        if (!found.ok) return ids;
        for (const auto& candidate : found.value.at("candidates"))
            ids[candidate.at("title").get<std::string>()] = candidate.at("candidateId").get<std::string>();
        return ids;
    }

    std::vector<types::MemoryRecord> runtime_records(std::int64_t account_id) {
        auto db = open_ledger(account_id);
        auto all = ledger::list_raw(db, true);
        if (!all) throw std::runtime_error(all.error());
        std::vector<types::MemoryRecord> out;
        for (auto& record : *all)
            if (record.memory_id.starts_with("memory.runtime.import.")) out.push_back(std::move(record));
        return out;
    }

    fs::path m_home;
    fs::path m_claude;
    fs::path m_codex;
    talix::test::ScopedEnv m_env;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

const std::string CLAUDE_TEXT =
    "# Preferences\nThe user prefers concise answers in English.\n"
    "## Tools\nUses make and cmake for every build here.\n";

TEST_F(RuntimeMemoryCommands, DiscoveryAnswersMetadataInDeclaredKeyOrder) {
    write_file(m_claude / "CLAUDE.md", CLAUDE_TEXT);
    write_file(m_codex / "memories" / "MEMORY.md", "Codex memory: run the tests with ctest -j2.\n");
    const auto found = call("discover_runtime_memory");
    ASSERT_TRUE(found.ok) << found.error();
    const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, "discover_runtime_memory",
                                                            json::Value::object(), m_app);
    ASSERT_EQ(answers.size(), 1u);
    const std::string text = answers[0].value.dump();
    EXPECT_LT(text.find("\"candidates\""), text.find("\"scannedSourceCount\""));
    EXPECT_LT(text.find("\"scannedSourceCount\""), text.find("\"skippedSources\""));
    EXPECT_LT(text.find("\"skippedSources\""), text.find("\"privacyNotice\""));
    EXPECT_LT(text.find("\"candidateId\""), text.find("\"runtime\""));
    EXPECT_LT(text.find("\"runtime\""), text.find("\"sourceLabel\""));
    EXPECT_LT(text.find("\"preview\""), text.find("\"sizeBucket\""));
    EXPECT_EQ(text.find("concise answers"), std::string::npos);
    EXPECT_EQ(text.find("ctest -j2"), std::string::npos);
    EXPECT_EQ(found.value.at("scannedSourceCount"), 2);
    ASSERT_EQ(found.value.at("candidates").size(), 3u);
    EXPECT_EQ(found.value.at("privacyNotice"), PRIVACY_NOTICE);
    EXPECT_TRUE(runtime_records(7).empty());  // discovery writes nothing
}

TEST_F(RuntimeMemoryCommands, ImportingOneCandidateWritesOneSourceMaterialRecordOnce) {
    write_file(m_claude / "CLAUDE.md", CLAUDE_TEXT);
    const timespec times[2] = {{1735787045, 678000000}, {1735787045, 678000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (m_claude / "CLAUDE.md").c_str(), times, 0), 0);
    const auto ids = discover_ids();
    const std::string id = ids.at("Claude Code/CLAUDE.md section 2");
    const std::string suffix = id.substr(CANDIDATE_ID_PREFIX.size());

    const auto first = import("  " + id + "\n");  // surrounding white space is trimmed
    ASSERT_TRUE(first.ok) << first.error();
    EXPECT_EQ(first.value.dump(), json::Value({{"atomicScope", "single_candidate"},
                                               {"imported", true},
                                               {"memoryId", "memory.runtime.import." + suffix},
                                               {"sourceAuthority", "talix_node_canonical_runtime_cache_source_only"}})
                                      .dump());
    const auto second = import(id);
    ASSERT_TRUE(second.ok) << second.error();
    EXPECT_EQ(second.value.at("imported"), false);
    EXPECT_EQ(second.value.at("memoryId"), first.value.at("memoryId"));

    const auto records = runtime_records(7);
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record.kind, types::MemoryKind::journal);
    EXPECT_EQ(record.title, "Imported source: Claude Code/CLAUDE.md section 2");
    EXPECT_EQ(record.markdown, std::string(RECORD_NOTICE) + "\n\n## Tools\nUses make and cmake for every build here.");
    const std::vector<std::string> tags = {"not_profile_fact", "runtime.claude_code", "runtime_import",
                                           "source_material"};
    EXPECT_EQ(record.tags, tags);
    EXPECT_EQ(record.data, json::Value({{"candidateId", id},
                                        {"runtimeKind", "claude_code"},
                                        {"runtimeLabel", "Claude Code"},
                                        {"sourceAuthority", "runtime_cache_source_material_only"},
                                        {"sourceLabel", "Claude Code/CLAUDE.md"}}));
    EXPECT_EQ(record.provenance.source_kind, "runtime_native_cache_import");
    EXPECT_EQ(record.provenance.source_id, std::optional<std::string>("account.7"));
    EXPECT_EQ(record.provenance.origin_agent_id, std::optional<std::string>("ruvek"));
    EXPECT_EQ(record.provenance.origin_device_id, "device.desk");
    EXPECT_EQ(record.provenance.captured_at, "2025-01-02T03:04:05.678Z");
    EXPECT_EQ(record.provenance.evidence_refs, std::vector<std::string>{"runtime.source." + suffix.substr(0, 32)});
    EXPECT_EQ(record.event_id, "event.runtime.import." + suffix);
    EXPECT_EQ(record.created_at, "2025-01-02T03:04:05.678Z");
    EXPECT_EQ(record.field_classification, types::MemoryFieldClassification::standard);
    EXPECT_DOUBLE_EQ(record.confidence, 0.5);
    EXPECT_EQ(record.content_hash, *ledger::record_hash(record));
}

TEST_F(RuntimeMemoryCommands, AReviewThatWentStaleIsRefusedAndNothingIsWritten) {
    struct Case {
        std::string name;
        std::function<void()> change;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"the file was edited",
         [&] { write_file(m_claude / "CLAUDE.md", CLAUDE_TEXT + "One more line in section two.\n"); },
         std::string(CANDIDATES_CHANGED)},
        {"the section moved",
         [&] {
             write_file(m_claude / "CLAUDE.md", "## Tools\nUses make and cmake for every build here.\n"
                                                "# Preferences\nThe user prefers concise answers in English.\n");
         },
         std::string(CANDIDATES_CHANGED)},
        {"the file is gone", [&] { fs::remove(m_claude / "CLAUDE.md"); }, std::string(CANDIDATES_CHANGED)},
        {"another account is signed in", [&] { activate(8); }, std::string(CANDIDATES_CHANGED)},
        {"signed out", [&] { ASSERT_TRUE(m_state->clear_account()); }, std::string(commands::NO_ACTIVE_ACCOUNT)},
        {"the session check refuses",
         [&] { refuse_sessions("memory authorization denied: Corvantis session expired"); },
         "memory authorization denied: Corvantis session expired"},
        {"the projects folder became a link",
         [&] { make_link(m_dir->path(), m_claude / "projects"); },
         "runtime memory directory could not be opened without following links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        refuse_sessions(std::nullopt);
        activate(7);
        fs::remove_all(m_claude);
        write_file(m_claude / "CLAUDE.md", CLAUDE_TEXT);
        const std::string id = discover_ids().at("Claude Code/CLAUDE.md section 2");
        const std::string before7 = footprint(7);
        c.change();
        const auto refused = import(id);
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.error(), c.sentence);
        EXPECT_EQ(footprint(7), before7);
        if (fs::exists(ledger_path(8))) {
            EXPECT_TRUE(runtime_records(8).empty());
        }
    }
}

TEST_F(RuntimeMemoryCommands, BadRequestsAreRefusedBeforeAnyFileIsRead) {
    write_file(m_claude / "CLAUDE.md", CLAUDE_TEXT);
    const auto ids = discover_ids();
    const std::string id = ids.at("Claude Code/CLAUDE.md section 1");
    const std::string other = ids.at("Claude Code/CLAUDE.md section 2");
    std::atomic<int> reads = 0;
    testing::set_race_hook([&](std::string_view moment, const fs::path&) {
        if (moment == "source.opened") ++reads;
    });
    struct Case {
        std::string name;
        json::Value request;
        std::optional<std::string> sentence;  // none: refused by the argument decoder
    };
    const std::string unknown = std::string(CANDIDATE_ID_PREFIX) + std::string(64, '0');
    const std::vector<Case> cases = {
        {"no id", json::Value{{"candidateIds", json::Value::array()}}, std::string(NOT_ONE_CANDIDATE)},
        {"two ids", json::Value{{"candidateIds", json::Value::array({id, other})}}, std::string(NOT_ONE_CANDIDATE)},
        {"the same id twice", json::Value{{"candidateIds", json::Value::array({id, id})}},
         std::string(NOT_ONE_CANDIDATE)},
        {"too short", json::Value{{"candidateIds", json::Value::array({id.substr(0, 88)})}},
         std::string(INVALID_CANDIDATE_ID)},
        {"too long", json::Value{{"candidateIds", json::Value::array({id + "0"})}}, std::string(INVALID_CANDIDATE_ID)},
        {"wrong prefix", json::Value{{"candidateIds", json::Value::array({"runtime.export.candidate." + std::string(64, 'a')})}},
         std::string(INVALID_CANDIDATE_ID)},
        {"blank", json::Value{{"candidateIds", json::Value::array({"   "})}}, std::string(INVALID_CANDIDATE_ID)},
        {"an unknown key", json::Value{{"candidateIds", json::Value::array({id})}, {"content", "text"}}, std::nullopt},
        {"no list", json::Value::object(), std::nullopt},
        {"a text in place of the list", json::Value{{"candidateIds", id}}, std::nullopt},
        {"array form with two elements", json::Value::array({json::Value::array({id}), 1}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = call("import_runtime_memory_candidates", json::Value{{"request", c.request}});
        ASSERT_FALSE(refused.ok);
        if (c.sentence) {
            EXPECT_EQ(refused.error(), *c.sentence);
        }
        EXPECT_EQ(reads.load(), 0);
    }
    EXPECT_TRUE(runtime_records(7).empty());

    // A well-formed id that no section has reads the files and refuses.
    const auto unmatched = import(unknown);
    ASSERT_FALSE(unmatched.ok);
    EXPECT_EQ(unmatched.error(), CANDIDATES_CHANGED);
    EXPECT_GT(reads.load(), 0);

    // The array form of the request, [[id]], imports.
    const auto array_form = call("import_runtime_memory_candidates",
                                 json::Value{{"request", json::Value::array({json::Value::array({id})})}});
    ASSERT_TRUE(array_form.ok) << array_form.error();
    EXPECT_EQ(array_form.value.at("imported"), true);
}

TEST_F(RuntimeMemoryCommands, ADifferentRecordUnderTheSameIdIsAConflict) {
    write_file(m_claude / "CLAUDE.md", CLAUDE_TEXT);
    const std::string id = discover_ids().at("Claude Code/CLAUDE.md section 1");
    const std::string memory_id = "memory.runtime.import." + id.substr(CANDIDATE_ID_PREFIX.size());
    // Another writer's record under the import's id: same section, other tags.
    auto binding = account_cipher("account.7")->derive_opaque_binding(BINDING_PURPOSE);
    ASSERT_TRUE(binding) << binding.error();
    auto found = discover_runtime_memory_under(m_home, m_codex, *binding);
    ASSERT_TRUE(found) << found.error();
    const auto material = std::find_if(found->materials.begin(), found->materials.end(),
                                       [&](const auto& m) { return m.candidate_id == id; });
    ASSERT_NE(material, found->materials.end());
    types::MemoryRecord other = record_for_runtime_candidate(*material, "account.7", "device.desk");
    other.tags.push_back("edited_elsewhere");
    const auto written = m_state->with_active_session(
        [&](MemoryCommandSession& session) { return session.store.write(other, 0); });
    ASSERT_TRUE(written) << written.error();
    const std::string before = footprint(7);

    const auto refused = import(id);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), "Runtime import refused an existing-record conflict for " + memory_id);
    EXPECT_EQ(footprint(7), before);
}

TEST_F(RuntimeMemoryCommands, ASessionWithoutACipherGivesNoBindingInsteadOfCrashing) {
    write_file(m_claude / "CLAUDE.md", CLAUDE_TEXT);
    auto store = ledger::MemoryStore::open(m_dir->file("injected.db"));
    ASSERT_TRUE(store) << store.error();
    types::MemoryAuthenticatedPrincipal owner{.principal_id = "account.12",
                                              .device_id = "device.desk",
                                              .runtime_id = "runtime.desk",
                                              .agent_id = "ruvek",
                                              .is_agent = false};
    auto injected = commands::MemoryCommandState::make(std::move(*store), owner, nullptr);
    ASSERT_TRUE(injected) << injected.error();
    const auto places = [this]() -> Result<RuntimeMemoryPlaces> { return RuntimeMemoryPlaces{m_home, m_codex}; };
    const auto found = discover_runtime_memory(**injected, places);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), BINDING_REQUIRED);
    const auto imported = import_runtime_memory_candidates(
        **injected, RuntimeMemoryImportRequest{{std::string(CANDIDATE_ID_PREFIX) + std::string(64, 'a')}}, places);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), BINDING_REQUIRED);
}

// Discovery can read about 100 MiB under the memory session lock: neither
// command may run on the thread that delivers calls (the window's).
// The discovery only reads and runs on the pool; imports keep their order
// in their lane.
TEST(RuntimeMemoryCommandTable, NeitherCommandRunsOnTheWindowsThread) {
    const auto table = command_table();
    std::vector<std::string> names;
    for (const auto& spec : table) {
        SCOPED_TRACE(spec.name);
        names.push_back(spec.name);
        const bool import = spec.name == "import_runtime_memory_candidates";
        EXPECT_EQ(spec.execution, import ? dispatcher::ExecutionKind::lane : dispatcher::ExecutionKind::blocking_pool);
        EXPECT_EQ(spec.lane, import ? dispatcher::lanes::RUNTIME_IMPORT : "");
    }
    const std::vector<std::string> expected = {"discover_runtime_memory", "import_runtime_memory_candidates"};
    EXPECT_EQ(names, expected);
}

TEST(RuntimeMemoryRecord, LongTitlesKeepTheirFirst130Characters) {
    RuntimeMemoryCandidateMaterial material;
    material.candidate_id = std::string(CANDIDATE_ID_PREFIX) + std::string(64, 'c');
    material.kind = RuntimeMemoryKind::codex;
    material.source_label = "Codex/memories/MEMORY.md";
    material.modified_at = "2025-01-02T03:04:05.678Z";
    material.content = "Some content long enough to be a section.";
    struct Case {
        std::string title;
        std::string expected;
    };
    std::string accented;
    for (int i = 0; i < 140; ++i) accented += "é";
    std::string accented_130;
    for (int i = 0; i < 130; ++i) accented_130 += "é";
    const std::vector<Case> cases = {
        {std::string(130, 't'), "Imported source: " + std::string(130, 't')},
        {std::string(131, 't'), "Imported source: " + std::string(130, 't')},
        {accented, "Imported source: " + accented_130},
        {"short", "Imported source: short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.size());
        material.title = c.title;
        const auto record = record_for_runtime_candidate(material, "account.3", "device.x");
        EXPECT_EQ(record.title, c.expected);
        EXPECT_EQ(record.tags[1], "runtime.codex");
        EXPECT_EQ(record.data.at("runtimeLabel"), "Codex");
        EXPECT_EQ(record.memory_id, "memory.runtime.import." + std::string(64, 'c'));
    }
}

}  // namespace candidate_import_test
}  // namespace talix::memory::runtime_import::test
