// The search words the index keeps of a transcript: credentials pasted into
// a coding session never reach them, while the words around them stay
// searchable; an index written before the words were screened is read again
// once.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/unicode.h"
#include "fixture.h"
#include "sessions/tick.h"
#include "support/child_process.h"
#include "support/credential_sample_file.h"
#include "support/credential_samples.h"
#include "support/http_server.h"
#include "support/model_api_standins.h"
#include "support/private_network.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif

namespace talix::search_words_test {

namespace fs = std::filesystem;
using namespace sessions_fixture;

// The words the full-text index makes of a text: runs of ASCII letters and
// digits, lower-cased.
std::set<std::string> index_words(std::string_view text) {
    std::set<std::string> words;
    std::string word;
    for (const char c : std::string(text) + " ") {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            word.push_back(unicode::ascii_lower(c));
        } else if (!word.empty()) {
            words.insert(word);
            word.clear();
        }
    }
    return words;
}

class SessionSearchWords : public SessionIndexFixture {
protected:
    void index_all() {
        for (int i = 0; i < 20; ++i) {
            auto result = sessions::tick(*m_db, 1 << 22, 500);
            ASSERT_TRUE(result) << result.error();
            if ((*result)["discoveryComplete"] == true && (*result)["filesPending"] == 0) return;
        }
        FAIL() << "the index did not catch up";
    }
    std::set<std::string> vocabulary() {
        EXPECT_TRUE(m_db->exec(
            "CREATE VIRTUAL TABLE IF NOT EXISTS temp.words USING fts5vocab(main, runtime_session_fts, row)"));
        auto terms = m_db->query_all("SELECT term FROM temp.words",
                                     [](const storage::Statement& row) { return row.column_text(0); });
        EXPECT_TRUE(terms) << (terms ? "" : terms.error());
        return terms ? std::set<std::string>(terms->begin(), terms->end()) : std::set<std::string>{};
    }
    std::int64_t hits(const std::string& query) {
        return scalar("SELECT COUNT(*) FROM runtime_session_fts WHERE runtime_session_fts MATCH ?1", query);
    }
    // The database file and its log, lower-cased as the index keeps words.
    std::string stored_bytes() {
        const fs::path file = fs::canonical(m_dir->path()) / "talix.db";
        std::string bytes = read_file(file);
        if (fs::exists(file.string() + "-wal")) bytes += read_file(file.string() + "-wal");
        return unicode::ascii_lower(bytes);
    }
    fs::path transcript() { return root("claude") / "-work-app" / (std::string(UUID_A) + ".jsonl"); }
};

// The words of a secret that could give it away: of at least 6 characters,
// and found inside no word that a kept text of any sample holds ("key",
// "proj", a webhook's numeric id and the like).
std::vector<std::string> telling_words(const test::CredentialSample& sample, const std::set<std::string>& kept) {
    std::vector<std::string> out;
    for (const auto& word : index_words(sample.secret())) {
        const bool in_kept = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
            return k.find(word) != std::string::npos;
        });
        if (word.size() >= 6 && !in_kept) out.push_back(word);
    }
    return out;
}

// Regression: the index took each turn's text as it stood, so a key pasted
// into a session (a Twilio key's hex among others) could be read back from
// the index's pages.
TEST_F(SessionSearchWords, APastedCredentialNeverBecomesASearchWord) {
    attach_root("claude");
    const auto samples = test::typed_credentials();
    std::set<std::string> kept;
    std::string lines;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        for (const auto& word : index_words(samples[i].redacted)) kept.insert(word);
        lines += claude_line(i % 2 == 0 ? "user" : "assistant", "about the rollout: " + samples[i].text,
                             "2026-03-01T00:00:00Z");
    }
    write_file(transcript(), lines);
    index_all();
    ASSERT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_turns"), std::int64_t(samples.size()));

    const std::set<std::string> terms = vocabulary();
    ASSERT_TRUE(terms.contains("rollout"));
    std::size_t checked = 0;
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.label);
        for (const auto& word : telling_words(sample, kept)) {
            SCOPED_TRACE(word);
            ++checked;
            EXPECT_FALSE(terms.contains(word));
            EXPECT_EQ(hits("\"" + word + "\""), 0);
        }
    }
    EXPECT_GT(checked, samples.size());
    // The words around a secret are still found.
    EXPECT_EQ(hits("rollout"), std::int64_t(samples.size()));
    EXPECT_EQ(hits("vpn"), 1);
    EXPECT_EQ(hits("upload"), 1);

    // Nor does any of them sit in the files after the program is gone.
    m_db.reset();
    const std::string bytes = stored_bytes();
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.label);
        for (const auto& word : telling_words(sample, kept)) EXPECT_EQ(bytes.find(word), std::string::npos) << word;
    }
}

// The same through a transcript the pinned Claude Code writes itself, run
// offline against a loopback stand-in of its model service, with the
// credentials in the prompt it is given on standard input.
TEST_F(SessionSearchWords, ACredentialInARealClaudeCodeSessionNeverBecomesASearchWord) {
    const fs::path tool = fs::path(TALIX_CLAUDE_CLI) / "claude";
    if (std::string_view(TALIX_CLAUDE_CLI).empty() || !fs::exists(tool))
        GTEST_SKIP() << "the pinned Claude Code is not installed; run scripts/setup";
    auto script = std::make_shared<test::ModelApiScript>();
    script->holding.store(false);
    auto server = test::HttpServer::start_http(test::messages_api(script));
    ASSERT_TRUE(server) << server.error();
    test::dead_proxies(m_env);
    m_env.set("IS_SANDBOX", "1");
    m_env.set("ANTHROPIC_BASE_URL", (*server)->url(""));
    m_env.set("ANTHROPIC_API_KEY", "sk-ant-offline-test-key");
    m_env.unset("CLAUDE_CONFIG_DIR");
    const fs::path project = m_home / "work" / "billing";
    fs::create_directories(project);
    const auto samples = test::typed_credentials();
    std::set<std::string> kept;
    std::string prompt = "Check the rollout notes:";
    for (const auto& sample : samples) {
        for (const auto& word : index_words(sample.redacted)) kept.insert(word);
        prompt += "\n" + sample.text;
    }
    auto ran = test::run_command({"sh", "-c", "cd '" + project.string() + "' && exec '" + tool.string() +
                                                  "' -p --output-format text"},
                                 std::chrono::seconds(180), std::nullopt, prompt);
    (*server)->stop();
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->exit_code, 0) << ran->output;
    attach_root("claude");
    index_all();
    ASSERT_GE(scalar("SELECT COUNT(*) FROM runtime_session_turns"), 2);
    ASSERT_EQ(hits("rollout"), 1);
    const std::set<std::string> terms = vocabulary();
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.label);
        for (const auto& word : telling_words(sample, kept)) EXPECT_FALSE(terms.contains(word)) << word;
    }
    m_db.reset();
    const std::string bytes = stored_bytes();
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.label);
        for (const auto& word : telling_words(sample, kept)) EXPECT_EQ(bytes.find(word), std::string::npos) << word;
    }
}

// An index kept by an earlier version holds the words as they were; on the
// first opening it drops them and reads every transcript again, once.
TEST_F(SessionSearchWords, AnIndexOfUnscreenedWordsIsReadAgainOnce) {
    attach_root("claude");
    const test::CredentialSample sample = test::typed_credentials().front();
    write_file(transcript(), claude_line("user", "deploy note: " + sample.text, "2026-03-01T00:00:00Z") +
                                 claude_line("assistant", "noted the deploy", "2026-03-01T00:00:01Z"));
    index_all();
    // As the earlier version left it: the raw text among the words, and no
    // record of the screening.
    ASSERT_TRUE(m_db->execute("INSERT INTO runtime_session_fts(rowid,text) SELECT MIN(id),?1 FROM runtime_session_turns",
                              sample.text));
    ASSERT_TRUE(m_db->exec("DELETE FROM runtime_session_index_marks"));
    const std::string secret_word = unicode::ascii_lower(sample.secret());
    ASSERT_EQ(hits(secret_word), 1);
    m_db.reset();
    // A copy is a database the process has not met yet, as after a restart.
    const fs::path earlier = fs::canonical(m_dir->path()) / "talix.db";
    const fs::path restarted = fs::canonical(m_dir->path()) / "restarted.db";
    fs::copy_file(earlier, restarted);
    auto db = storage::Connection::open(restarted.string());
    ASSERT_TRUE(db) << db.error();
    m_db.emplace(std::move(*db));
    ASSERT_TRUE(sessions::migrate(*m_db));
    EXPECT_EQ(hits(secret_word), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_turns"), 0);
    index_all();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_turns"), 2);
    EXPECT_EQ(scalar("SELECT turn_count FROM runtime_sessions"), 2);
    EXPECT_EQ(hits("deploy"), 2);
    EXPECT_EQ(hits(secret_word), 0);
    // Once: a later opening in another process keeps what this one built.
    m_db.reset();
    const fs::path again = fs::canonical(m_dir->path()) / "again.db";
    fs::copy_file(restarted, again);
    db = storage::Connection::open(again.string());
    ASSERT_TRUE(db) << db.error();
    m_db.emplace(std::move(*db));
    ASSERT_TRUE(sessions::migrate(*m_db));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_turns"), 2);
    EXPECT_EQ(hits("deploy"), 2);
    m_db.reset();
    EXPECT_EQ(unicode::ascii_lower(read_file(again)).find(secret_word), std::string::npos);
}

// An index screened by an earlier credential table holds the words of the
// formats that table did not know; its mark names that table, so the first
// opening under a newer one reads every transcript again, once.
TEST_F(SessionSearchWords, AnIndexScreenedByAnEarlierRuleSetIsReadAgain) {
    attach_root("claude");
    std::optional<test::SampleRow> sample;
    for (auto& row : test::credential_sample_rows())
        if (row.label == "unknown vendor, lower-case prefix") sample = row;
    ASSERT_TRUE(sample);
    write_file(transcript(), claude_line("user", "deploy note: " + sample->text, "2026-03-01T00:00:00Z"));
    index_all();
    const std::string secret_word = unicode::ascii_lower(sample->secrets[0]);
    ASSERT_EQ(hits("\"" + secret_word + "\""), 0);
    // As an earlier build left it: the words its table kept, and its mark.
    ASSERT_TRUE(m_db->execute("INSERT INTO runtime_session_fts(rowid,text) SELECT MIN(id),?1 FROM runtime_session_turns",
                              sample->text));
    ASSERT_TRUE(m_db->exec("DELETE FROM runtime_session_index_marks"));
    ASSERT_TRUE(m_db->exec("INSERT INTO runtime_session_index_marks(name) VALUES('search_words_screened')"));
    ASSERT_EQ(hits("\"" + secret_word + "\""), 1);
    m_db.reset();
    const fs::path restarted = fs::canonical(m_dir->path()) / "restarted.db";
    fs::copy_file(fs::canonical(m_dir->path()) / "talix.db", restarted);
    auto db = storage::Connection::open(restarted.string());
    ASSERT_TRUE(db) << db.error();
    m_db.emplace(std::move(*db));
    ASSERT_TRUE(sessions::migrate(*m_db));
    EXPECT_EQ(hits("\"" + secret_word + "\""), 0);
    index_all();
    EXPECT_EQ(hits("deploy"), 1);
    EXPECT_EQ(hits("\"" + secret_word + "\""), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_index_marks WHERE name='search_words_screened'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_index_marks WHERE name LIKE 'search_words_screened%'"), 2);
}

}  // namespace talix::search_words_test
