// The owner's commands through the real dispatcher with a workspace, a
// private keyring, a signed-in account and the production memory state;
// seals against the real memory store, including an account switch inside
// the seal's window; project mapping and thread projection.
#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "accounts/account_session.h"
#include "base/unicode.h"
#include "local_control/session_actions.h"
#include "memory/commands/state.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "sessions/commands.h"
#include "sessions/indexer.h"
#include "sessions/owner.h"
#include "sessions/projection.h"
#include "sessions/reading.h"
#include "fixture.h"
#include "support/credential_fresh_samples.h"
#include "support/credential_sample_file.h"
#include "support/signed_in_commands.h"

namespace talix::owner_test {

namespace fs = std::filesystem;
using namespace sessions_fixture;
using memory::commands::MemoryCommandState;
using memory::commands::MemoryStateConfig;

class OwnerSessions : public test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("talix-sessions-owner");
        if (HasFatalFailure()) return;
        m_home = m_dir->path() / "home";
        fs::create_directories(m_home / ".claude");
        m_env.set("HOME", m_home.string());
        auto state = MemoryCommandState::production(MemoryStateConfig{
            .memory_root = m_root / "system" / "memory",
            .database_path = m_root / "system" / "talix.db",
            .device_id = "device.desk",
            .runtime_id = "runtime.desk",
            .session_validator = accounts::validate_memory_account_session_during_transition,
            .transition_lock = &accounts::authority::transition_lock(),
            .field_cipher_source = {},
        });
        ASSERT_TRUE(state) << state.error();
        m_memory = *state;
        ASSERT_TRUE(m_memory->activate_account(7));
        start_dispatcher({sessions::command_table(), local_control::session_command_table()});
    }

    fs::path memory_path(std::int64_t account) {
        return m_root / "system" / "memory" / "accounts" / ("account." + std::to_string(account)) / "talix.db";
    }
    storage::Connection index(std::int64_t account = 7) {
        auto db = storage::Connection::open(memory_path(account).string());
        if (!db) throw std::runtime_error(db.error());
        return std::move(*db);
    }
    fs::path transcript() { return m_home / ".claude" / "projects" / "p" / (std::string(UUID_A) + ".jsonl"); }

    // A Claude transcript attached and indexed in `account`'s index.
    std::string index_transcript(std::int64_t account) {
        write_file(transcript(), claude_line("user", "  Fix   the\tbilling  bug ", "2026-01-01T00:00:00Z", "/work/billing") +
                                     claude_line("assistant", "Done.", "2026-01-01T00:01:00Z", "/work/billing"));
        auto db = index(account);
        auto attached = sessions::attach(db, "claude", m_home / ".claude" / "projects", "owner");
        EXPECT_TRUE(attached) << attached.error();
        auto indexed = sessions::index_file(db, "claude", transcript(), 1 << 20);
        EXPECT_TRUE(indexed) << indexed.error();
        return sessions::session_key("claude", fs::canonical(transcript()));
    }

    std::optional<memory::types::MemoryRecord> record(std::int64_t account, const std::string& key) {
        auto store = memory::ledger::MemoryStore::open(memory_path(account).string());
        if (!store) throw std::runtime_error(store.error());
        auto raw = memory::ledger::read_raw(store->connection(), sessions::thread_id(key));
        if (!raw) throw std::runtime_error(raw.error());
        return *raw;
    }

    // The rows of the window's list, `limit` a page, for at most `pages`
    // pages.
    std::vector<json::Value> listed_pages(int limit, int pages) {
        std::vector<json::Value> rows;
        json::Value cursor = nullptr;
        for (int page = 0; page < pages; ++page) {
            json::Value args = {{"limit", limit}};
            if (!cursor.is_null()) args["cursor"] = cursor;
            auto answer = call("list_owner_runtime_sessions", args);
            EXPECT_TRUE(answer.ok) << answer.error();
            if (!answer.ok) break;
            for (const auto& row : answer.value["sessions"]) rows.push_back(row);
            cursor = answer.value["nextCursor"];
            if (cursor.is_null()) break;
        }
        return rows;
    }

    fs::path m_home;
    std::shared_ptr<MemoryCommandState> m_memory;
};

TEST_F(OwnerSessions, DefaultRootAndArgumentChecks) {
    struct Case {
        const char* command;
        json::Value args;
        bool ok;
        std::string answer;  // the value as text, or a part of the error
    };
    const Case cases[] = {
        {"session_default_root", {{"runtime", "cursor"}}, true, (m_home / ".cursor/projects").string()},
        {"session_default_root", {{"runtime", "Claude"}}, false, "unknown runtime"},
        {"seal_runtime_session", {{"id", "x"}, {"sealed", "yes"}}, false, "sealed"},
        {"attach_session_source", {{"runtime", "claude"}}, false, "rootPath"},
        {"list_owner_runtime_sessions", {{"runtime", "Claude"}}, false, "unknown runtime"},
        {"list_owner_runtime_sessions", {{"runtime", ""}}, false, "unknown runtime"},
        {"list_owner_runtime_sessions", {{"runtime", "Claude"}, {"cursor", "[1]"}}, false, "unknown runtime"},
        {"seal_runtime_session", {{"id", "claude:/nowhere"}, {"sealed", true}}, false, "session not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto answer = call(c.command, c.args);
        EXPECT_EQ(answer.ok, c.ok) << answer.value.dump();
        if (c.ok) {
            EXPECT_EQ(answer.value, c.answer);
        } else {
            EXPECT_NE(answer.error().find(c.answer), std::string::npos) << answer.error();
        }
    }
}

TEST_F(OwnerSessions, CursorsAndPages) {
    auto db = index();
    ASSERT_TRUE(sessions::migrate(db));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(db.execute("INSERT INTO runtime_sessions(id,runtime,session_id,file_path,updated_at,cwd) "
                               "VALUES(?1,'codex',?1,?2,?3,'/w/app')",
                               "codex:s" + std::to_string(i), "/f" + std::to_string(i),
                               i < 3 ? std::optional<std::string>("2026-01-0" + std::to_string(i + 1)) : std::nullopt));
    }
    const char* bad[] = {"[\"a\"]", "[\"a\",\"b\",\"c\"]", "[1,\"b\"]", "7", "[\"a\",\"b\"] x", ""};
    for (const char* cursor : bad) {
        SCOPED_TRACE(cursor);
        auto answer = call("list_owner_runtime_sessions", {{"cursor", cursor}});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), sessions::INVALID_CURSOR);
    }
    std::vector<std::string> seen;
    for (const auto& s : listed_pages(2, 5)) {
        seen.push_back(s["id"].get<std::string>());
        EXPECT_EQ(s["projectName"], "app");
        EXPECT_FALSE(s.contains("cwd"));
    }
    // Dated sessions newest first, then the undated ones by id, descending.
    EXPECT_EQ(seen, (std::vector<std::string>{"codex:s2", "codex:s1", "codex:s0", "codex:s4", "codex:s3"}));
    auto exact = call("list_owner_runtime_sessions", {{"limit", 5}});
    EXPECT_EQ(exact.value["nextCursor"], nullptr);
    auto zero = call("list_owner_runtime_sessions", {{"limit", 0}});
    EXPECT_EQ(zero.value["sessions"].size(), 1u);
}

TEST_F(OwnerSessions, AttachShowsNoticeAndDetachRestoresSettings) {
    const std::string before = "{\"cleanupPeriodDays\": 30}";
    write_file(m_home / ".claude" / "settings.json", before);
    fs::create_directories(m_home / ".claude" / "projects" / "p" / "tool-results");
    write_file(m_home / ".claude" / "projects" / "p" / "tool-results" / (std::string(UUID_A) + ".jsonl"), "{}\n");
    const std::string root = (m_home / ".claude" / "projects").string();
    auto empty = call("attach_session_source", {{"runtime", "claude"}, {"rootPath", root}});
    ASSERT_FALSE(empty.ok);
    EXPECT_EQ(empty.error(), sessions::NO_SESSION_FILES);
    write_file(transcript(), claude_line("user", "hello", "t"));
    auto attached = call("attach_session_source", {{"runtime", "claude"}, {"rootPath", root}});
    ASSERT_TRUE(attached.ok) << attached.error();
    EXPECT_EQ(attached.value["notice"], std::string(sessions::CLAUDE_NOTICE));
    EXPECT_EQ(attached.value["state"], "attached");
    auto listed = call("list_session_sources");
    ASSERT_TRUE(listed.ok) << listed.error();
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["attachedBy"], "owner");
    auto progress = call("session_index_progress");
    ASSERT_TRUE(progress.ok) << progress.error();
    EXPECT_TRUE(progress.value.contains("pendingBytes"));
    auto detached = call("detach_session_source", {{"runtime", "claude"}, {"rootPath", root}});
    ASSERT_TRUE(detached.ok) << detached.error();
    // Only our value changed since the attach: the user's own bytes go back.
    EXPECT_EQ(read_file(m_home / ".claude" / "settings.json"), before);
    // Without an account every command is refused.
    sign_out();
    auto denied = call("list_session_sources");
    ASSERT_FALSE(denied.ok);
    EXPECT_EQ(denied.error(), accounts::authority::NO_ACTIVE_ACCOUNT);
    EXPECT_FALSE(call("list_owner_runtime_sessions").ok);
}

TEST_F(OwnerSessions, SealMarksTheThreadSensitiveAndUnsealRestoresIt) {
    const std::string key = index_transcript(7);
    auto sealed = sessions::seal_runtime_session_with(m_memory, key, true);
    ASSERT_TRUE(sealed) << sealed.error();
    auto stored = record(7, key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->field_classification, memory::types::MemoryFieldClassification::sensitive);
    auto db = index();
    auto agent_read = sessions::read_with_tools(db, key, 1, 10, 1000, false);
    ASSERT_FALSE(agent_read);
    EXPECT_EQ(agent_read.error(), sessions::HELD_BY_SEAL);
    EXPECT_EQ((*sessions::list_filtered(db, std::nullopt, std::nullopt, std::nullopt, 25))["sessions"].size(), 0u);
    auto owner_page = call("list_owner_runtime_sessions");
    ASSERT_TRUE(owner_page.ok) << owner_page.error();
    EXPECT_EQ(owner_page.value["sessions"][0]["sealedByOwner"], true);
    EXPECT_EQ(owner_page.value["sessions"][0]["title"], "Fix the billing bug");

    // Regression: projection wrote a standard record over the owner's
    // protected one. The index flag dropped (as a re-index would) must not
    // lift the protection.
    ASSERT_TRUE(db.execute("UPDATE runtime_sessions SET sealed_by_owner=0,projection_version=0 WHERE id=?1", key));
    auto projected = sessions::project_threads_for(memory_path(7), "account.7", std::nullopt);
    ASSERT_TRUE(projected) << projected.error();
    EXPECT_EQ(*projected, 0u);
    EXPECT_EQ(record(7, key)->field_classification, memory::types::MemoryFieldClassification::sensitive);
    ASSERT_TRUE(db.execute("UPDATE runtime_sessions SET sealed_by_owner=1 WHERE id=?1", key));

    auto unsealed = sessions::seal_runtime_session_with(m_memory, key, false);
    ASSERT_TRUE(unsealed) << unsealed.error();
    EXPECT_EQ(record(7, key)->field_classification, memory::types::MemoryFieldClassification::standard);
    EXPECT_EQ((*sessions::list_filtered(db, std::nullopt, std::nullopt, std::nullopt, 25))["sessions"].size(), 1u);
    auto unavailable = sessions::seal_runtime_session_with(nullptr, key, true);
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error(), sessions::MEMORY_UNAVAILABLE);
}

// Regression: the seal released the transition lock before calling memory,
// which then acted for whoever was signed in; thread ids come from the
// transcript path and repeat across accounts, so a switch in that window
// marked the other account's record.
TEST_F(OwnerSessions, AccountSwitchInsideTheSealWindowLeavesOtherAccountAlone) {
    sign_in(8);
    ASSERT_TRUE(m_memory->activate_account(8));
    const std::string key = index_transcript(8);
    ASSERT_TRUE(sessions::project_threads_for(memory_path(8), "account.8", std::nullopt));
    const auto before = record(8, key);
    ASSERT_TRUE(before);
    sign_in(7);
    ASSERT_TRUE(m_memory->activate_account(7));
    ASSERT_EQ(index_transcript(7), key);
    auto sealed = sessions::seal_runtime_session_with(m_memory, key, true, [&] {
        sign_in(8);
        ASSERT_TRUE(m_memory->activate_account(8));
    });
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), memory::commands::CAPTURED_ACCOUNT_MISMATCH);
    const auto after = record(8, key);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->field_classification, memory::types::MemoryFieldClassification::standard);
    EXPECT_EQ(after->revision, before->revision);
    auto db8 = index(8);
    EXPECT_EQ((*sessions::list_filtered(db8, std::nullopt, std::nullopt, std::nullopt, 25))["sessions"].size(), 1u);
}

// The projection runs on a connection kept from one pass to the next: a
// session another account of this computer sealed stays out on every pass,
// and once unsealed there it is projected at the next one.
TEST_F(OwnerSessions, ProjectionOnTheKeptConnectionFollowsAnotherAccountsSeals) {
    sign_in(8);
    ASSERT_TRUE(m_memory->activate_account(8));
    const std::string key = index_transcript(8);
    ASSERT_TRUE(sessions::seal_runtime_session_with(m_memory, key, true));
    sign_in(7);
    ASSERT_TRUE(m_memory->activate_account(7));
    ASSERT_EQ(index_transcript(7), key);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        auto projected = sessions::project_threads_for(memory_path(7), "account.7", std::nullopt);
        ASSERT_TRUE(projected) << projected.error();
        EXPECT_EQ(*projected, 0u);
        EXPECT_FALSE(record(7, key));
    }
    {
        auto store = memory::ledger::MemoryStore::open_migrated_once(memory_path(7).string());
        ASSERT_TRUE(store) << store.error();
        EXPECT_TRUE(store->connection().reused());
        auto temporary = store->connection().query_one(
            "SELECT COUNT(*) FROM temp.sqlite_schema", [](const storage::Statement& r) { return r.column_int64(0); });
        ASSERT_TRUE(temporary && *temporary);
        EXPECT_EQ(**temporary, 0);
    }

    sign_in(8);
    ASSERT_TRUE(m_memory->activate_account(8));
    ASSERT_TRUE(sessions::seal_runtime_session_with(m_memory, key, false));
    sign_in(7);
    ASSERT_TRUE(m_memory->activate_account(7));
    auto projected = sessions::project_threads_for(memory_path(7), "account.7", std::nullopt);
    ASSERT_TRUE(projected) << projected.error();
    EXPECT_EQ(*projected, 1u);
    EXPECT_TRUE(record(7, key));
}

TEST_F(OwnerSessions, ProjectChoiceAndMappingContinuesPastUnmatched) {
    fs::create_directories(m_home / "app" / "src");
    fs::create_directories(m_home / "code" / "app");
    fs::create_directories(m_home / "p" / "wt" / "feature");
    fs::create_directories(m_home / "p" / "source");
    fs::create_directories(m_home / "q");
    fs::create_directories(m_home / "r");
    fs::create_directory_symlink(m_home / "q", m_home / "r" / "repo");
    const fs::path home = fs::canonical(m_home);
    std::vector<sessions::ProjectCandidate> candidates = {
        {"home", home}, {"app", home / "app"}, {"app-twin", home / "app"}, {"tilde", "~/code/app"},
        {"src", home / "p" / "source"}, {"linked", home / "r"}, {"work", "/work/app"}};
    struct Case {
        fs::path cwd;
        std::optional<std::string> project;
    };
    const Case cases[] = {
        {home / "app" / "src", "app"},        {home / "code" / "app", "tilde"},
        {home / "p" / "wt" / "feature", "src"}, {home / "q", "linked"},
        {"/work/application", std::nullopt},  {"/elsewhere", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cwd.string());
        EXPECT_EQ(sessions::project_for(c.cwd, candidates), c.project);
    }
    // Regression: mapping took the same first 100 unassigned sessions every
    // pass; once 100 matched no project, later sessions were never mapped.
    exec("INSERT INTO projects(id,name,kind,source_path,status,owner_account_ref,tombstone,updated_at) "
         "VALUES('proj','Billing','code','/work/billing','active','account.7',0,'t')");
    auto db = index();
    ASSERT_TRUE(sessions::migrate(db));
    for (int i = 0; i < 150; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "a%03d", i);
        ASSERT_TRUE(db.execute("INSERT INTO runtime_sessions(id,runtime,session_id,file_path,cwd) "
                               "VALUES(?1,'codex',?1,?1,'/nowhere')",
                               std::string(id)));
    }
    ASSERT_TRUE(db.execute("INSERT INTO runtime_sessions(id,runtime,session_id,file_path,cwd) "
                           "VALUES('z','codex','z','z','/work/billing/api')"));
    auto workspace = this->db();
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(sessions::map_projects(db, workspace, "account.7"));
    auto mapped = db.query_one("SELECT project_id FROM runtime_sessions WHERE id='z'",
                               [](const storage::Statement& r) { return r.column_optional_text(0); });
    EXPECT_EQ(**mapped, std::optional<std::string>("proj"));
}

// The mapping rests once a round has gone through every session without a
// project, and wakes for what its answers depend on: a session written by
// another connection, and a project whose folder changed.
TEST_F(OwnerSessions, MappingRestsAfterAWholeRoundAndWakesForNewSessionsAndProjects) {
    exec("INSERT INTO projects(id,name,kind,source_path,status,owner_account_ref,tombstone,updated_at) "
         "VALUES('proj','Billing','code','/work/billing','active','account.7',0,'t')");
    auto db = index();
    ASSERT_TRUE(sessions::migrate(db));
    for (int i = 0; i < 250; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "a%03d", i);
        ASSERT_TRUE(db.execute("INSERT INTO runtime_sessions(id,runtime,session_id,file_path,cwd) "
                               "VALUES(?1,'codex',?1,?1,'/nowhere/x')",
                               std::string(id)));
    }
    auto workspace = this->db();
    const auto passes_until_rest = [&] {
        for (int pass = 1; pass <= 10; ++pass) {
            EXPECT_TRUE(sessions::map_projects(db, workspace, "account.7"));
            if (sessions::mapping_at_rest(db)) return pass;
        }
        return 0;
    };
    const auto mapped = [&] {
        auto n = db.query_one("SELECT COUNT(*) FROM runtime_sessions WHERE project_id='proj'",
                              [](const storage::Statement& r) { return r.column_int64(0); });
        return n && *n ? **n : -1;
    };
    EXPECT_FALSE(sessions::mapping_at_rest(db));
    EXPECT_EQ(passes_until_rest(), 3) << "a round of 100 a pass through 250 sessions";
    EXPECT_TRUE(sessions::mapping_at_rest(db));
    // A session another connection wrote, before where the round ended.
    {
        auto other = index();
        ASSERT_TRUE(other.execute("INSERT INTO runtime_sessions(id,runtime,session_id,file_path,cwd) "
                                  "VALUES('a0005','codex','a0005','a0005','/work/billing/api')"));
    }
    EXPECT_FALSE(sessions::mapping_at_rest(db));
    EXPECT_GT(passes_until_rest(), 0);
    EXPECT_EQ(mapped(), 1);
    // The project's folder moved to where the other sessions ran.
    exec("UPDATE projects SET source_path='/nowhere' WHERE id='proj'");
    ASSERT_TRUE(sessions::map_projects(db, workspace, "account.7"));
    EXPECT_EQ(mapped(), 101);
    EXPECT_GT(passes_until_rest(), 0);
    EXPECT_EQ(mapped(), 251);
}

// Regression: the index kept no pasted credential, but the titles and
// excerpts were read from the transcript when shown, so a token pasted into
// a Claude Code or Codex prompt reached the window's list and `talix
// sessions list`, `search` and `read` whole. Every text read from a
// transcript now leaves screened; the transcripts stay as the tools wrote
// them.
TEST_F(OwnerSessions, APastedCredentialIsInNoTitleExcerptOrTurnShown) {
    const std::string github = "ghp_" + std::string("R2d2C3p0") + "Xw9Yk4Lm7Qn1Bv5Tz8Hj3Fs6Gd0Pa2";
    const std::string google = "ya29.a0AfB_byC" + std::string("9xQ2mL7kR4tW1vN8pZ3sD6fH0jG5bY") +
                               "Ke2Tq7Wu4Xo1Ip8As3Df6Gh9Jk0Lz5Xc2Vb7Nm4Qw1Er8Ty3Ui6Op9As2Df5Gh";
    const std::string first = "Deploy with " + github + " and " + google + " today";
    std::string second = "the rest of the keys:";
    std::vector<std::string> secrets = {github, google};
    for (const auto& row : test::credential_sample_rows()) {
        if (!row.secret) continue;
        second += "\n" + row.text;
        secrets.insert(secrets.end(), row.secrets.begin(), row.secrets.end());
    }
    const fs::path claude = transcript();
    const std::string claude_text = claude_line("user", first, "2026-01-01T00:00:00Z", "/work/billing") +
                                    claude_line("user", second, "2026-01-01T00:00:01Z", "/work/billing") +
                                    claude_line("assistant", "Deployed.", "2026-01-01T00:00:02Z", "/work/billing");
    write_file(claude, claude_text);
    const fs::path codex_root = m_home / ".codex" / "sessions";
    const fs::path codex = codex_root / "2026" / "01" / "01" / ("rollout-2026-01-01T00-00-00-" + std::string(UUID_B) + ".jsonl");
    const std::string codex_text = codex_meta(UUID_B, "/work/ledger") +
                                   codex_message("user", first, "2026-01-01T00:00:00Z") +
                                   codex_message("user", second, "2026-01-01T00:00:01Z") +
                                   codex_message("assistant", "Deployed.", "2026-01-01T00:00:02Z");
    write_file(codex, codex_text);
    {
        auto db = index();
        ASSERT_TRUE(sessions::attach(db, "claude", m_home / ".claude" / "projects", "owner"));
        ASSERT_TRUE(sessions::attach(db, "codex", codex_root, "owner"));
        ASSERT_TRUE(sessions::index_file(db, "claude", claude, 1 << 22));
        ASSERT_TRUE(sessions::index_file(db, "codex", codex, 1 << 22));
    }
    const auto expect_clean = [&](const json::Value& shown) {
        const std::string text = shown.dump();
        for (const auto& secret : secrets) {
            // A multi-line secret is looked for by its longest line, as a
            // JSON text shows it.
            std::string longest;
            std::size_t start = 0;
            while (start <= secret.size()) {
                const std::size_t end = std::min(secret.find('\n', start), secret.size());
                if (end - start > longest.size()) longest = secret.substr(start, end - start);
                start = end + 1;
            }
            EXPECT_EQ(text.find(longest), std::string::npos) << longest;
        }
    };
    const std::string shown_title = "Deploy with [redacted] and [redacted] today";

    // The window's list, through the dispatcher.
    auto listed = call("list_owner_runtime_sessions", {{"limit", 5}});
    ASSERT_TRUE(listed.ok) << listed.error();
    ASSERT_EQ(listed.value["sessions"].size(), 2u) << listed.value.dump();
    for (const auto& row : listed.value["sessions"]) EXPECT_EQ(row["title"], shown_title) << row.dump();
    expect_clean(listed.value);

    // What `talix sessions list`, `search` and `read` print.
    auto cli_list = local_control::local_session_action("sessions.list", json::Value::object());
    ASSERT_TRUE(cli_list) << cli_list.error();
    ASSERT_EQ((*cli_list)["sessions"].size(), 2u);
    for (const auto& row : (*cli_list)["sessions"]) EXPECT_EQ(row["title"], shown_title);
    expect_clean(*cli_list);
    auto cli_search = local_control::local_session_action("sessions.search", {{"query", "deploy"}});
    ASSERT_TRUE(cli_search) << cli_search.error();
    ASSERT_FALSE((*cli_search)["matches"].empty());
    EXPECT_NE((*cli_search)["matches"][0]["excerpt"].get<std::string>().find("[redacted]"), std::string::npos);
    expect_clean(*cli_search);
    for (const auto& row : (*cli_list)["sessions"]) {
        SCOPED_TRACE(row["runtime"].get<std::string>());
        auto read = local_control::local_session_action("sessions.read",
                                                        {{"id", row["id"]}, {"maxChars", 200000}, {"includeTools", true}});
        ASSERT_TRUE(read) << read.error();
        ASSERT_EQ((*read)["turns"].size(), 3u) << read->dump();
        EXPECT_NE((*read)["turns"][1]["text"].get<std::string>().find("the rest of the keys:"), std::string::npos);
        expect_clean(*read);
    }
    // The transcripts are the tools' own and stay as they were written.
    EXPECT_EQ(read_file(claude), claude_text);
    EXPECT_EQ(read_file(codex), codex_text);
}


// Whitespace runs as one space, none at either end: how a title shows text.
std::string folded(std::string_view text) {
    std::string out;
    bool space = false;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// Fresh samples each run, pasted as the first prompt of a Claude Code and
// a Codex session each: what the window's list, `talix sessions search`
// (titles and excerpts) and `talix sessions read` show keeps at most 3 in
// 100 of the credentials in clear and every ordinary text as it was.
TEST_F(OwnerSessions, FreshCredentialsAreRedactedAndOrdinaryTextIsShownAsItIsInEveryRead) {
    namespace fresh = test::fresh_samples;
    const fresh::FreshSet set = fresh::fresh_set(fresh::run_seed());
    SCOPED_TRACE("TALIX_SAMPLE_SEED=" + std::to_string(set.seed));
    struct Pasted {
        std::string marker;  // a word of its own to search the session by
        std::string turn;
        const fresh::Sample* secret = nullptr;
        const fresh::OrdinarySample* plain = nullptr;
    };
    std::vector<Pasted> pasted;
    const auto marker = [](std::size_t i) {
        std::string word = "zq";
        for (int place = 0; place < 3; ++place, i /= 26) word += static_cast<char>('a' + i % 26);
        return word;
    };
    for (const auto& s : set.secrets) pasted.push_back({marker(pasted.size()), {}, &s, nullptr});
    for (const auto& s : set.ordinary) pasted.push_back({marker(pasted.size()), {}, nullptr, &s});
    const fs::path claude_root = m_home / ".claude" / "projects";
    const fs::path codex_root = m_home / ".codex" / "sessions";
    std::map<std::string, std::size_t> by_key;  // session key -> pasted index
    fs::create_directories(claude_root);
    fs::create_directories(codex_root);
    {
        auto db = index();
        ASSERT_TRUE(sessions::attach(db, "claude", claude_root, "owner"));
        ASSERT_TRUE(sessions::attach(db, "codex", codex_root, "owner"));
        for (std::size_t i = 0; i < pasted.size(); ++i) {
            Pasted& p = pasted[i];
            p.turn = p.marker + " " + (p.secret ? p.secret->text : p.plain->text);
            const std::string digits = std::to_string(i);
            const std::string uuid = "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
            const fs::path claude = claude_root / "p" / (uuid + ".jsonl");
            write_file(claude, claude_line("user", p.turn, "2026-01-01T00:00:00Z", "/work/app") +
                                   claude_line("assistant", "Done.", "2026-01-01T00:00:01Z", "/work/app"));
            const fs::path codex = codex_root / "2026" / "01" / "01" / ("rollout-2026-01-01T00-00-00-" + uuid + ".jsonl");
            write_file(codex, codex_meta(uuid, "/work/app") + codex_message("user", p.turn, "2026-01-01T00:00:00Z") +
                                  codex_message("assistant", "Done.", "2026-01-01T00:00:01Z"));
            ASSERT_TRUE(sessions::index_file(db, "claude", claude, 1 << 20));
            ASSERT_TRUE(sessions::index_file(db, "codex", codex, 1 << 20));
            by_key[sessions::session_key("claude", fs::canonical(claude))] = i;
            by_key[sessions::session_key("codex", fs::canonical(codex))] = i;
        }
    }
    std::map<std::string, fresh::StoreTally> tallies;
    const auto tally = [&](const std::string& runtime, const std::string& where, const Pasted& p,
                           std::string_view expected, std::string_view shown) {
        auto [it, fresh_store] = tallies.try_emplace(runtime + " " + where, fresh::StoreTally{runtime + " " + where});
        if (p.secret) {
            it->second.secret(*p.secret, shown);
        } else {
            it->second.plain(*p.plain, expected, shown);
        }
    };
    const auto title_of = [](const std::string& turn) { return folded(unicode::first_scalars(turn, 120)); };

    // The window's list, page by page.
    const std::vector<json::Value> listed = listed_pages(50, 100);
    EXPECT_EQ(listed.size(), 2 * pasted.size());
    for (const auto& row : listed) {
        const auto found = by_key.find(row["id"].get<std::string>());
        ASSERT_NE(found, by_key.end()) << row.dump();
        const Pasted& p = pasted[found->second];
        tally(row["runtime"].get<std::string>(), "window list title", p, title_of(p.turn),
              row["title"].is_string() ? row["title"].get<std::string>() : "");
    }

    // What `talix sessions search` and `read` print.
    for (const Pasted& p : pasted) {
        SCOPED_TRACE(p.turn);
        auto search = local_control::local_session_action("sessions.search", {{"query", p.marker}});
        ASSERT_TRUE(search) << search.error();
        ASSERT_EQ((*search)["matches"].size(), 2u) << search->dump();
        for (const auto& match : (*search)["matches"]) {
            const std::string runtime = match["runtime"].get<std::string>();
            tally(runtime, "search title", p, title_of(p.turn), match["title"].is_string() ? match["title"].get<std::string>() : "");
            tally(runtime, "search excerpt", p, unicode::first_scalars(p.turn, 240), match["excerpt"].get<std::string>());
            auto read = local_control::local_session_action("sessions.read", {{"id", match["id"]}, {"maxChars", 200000}});
            ASSERT_TRUE(read) << read.error();
            ASSERT_EQ((*read)["turns"].size(), 2u) << read->dump();
            tally(runtime, "read", p, p.turn, (*read)["turns"][0]["text"].get<std::string>());
        }
    }
    ASSERT_EQ(tallies.size(), 8u);
    for (const auto& [name, t] : tallies) {
        std::cout << t.report() << "\n";
        EXPECT_TRUE(t.within_target()) << t.report();
    }
}

}  // namespace talix::owner_test
