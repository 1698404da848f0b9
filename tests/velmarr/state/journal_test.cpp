// Stream journals: their name, recovery of complete lines once and in seq
// order (torn, foreign and repeated lines skipped), the stops, clearing, and
// the start-up that writes the store before it deletes them.
#include "velmarr/state/journal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "state_files.h"
#include "velmarr/state/startup.h"
#include "velmarr/state/state_store.h"

namespace talix::velmarr::test {
namespace journal_test {

namespace fs = std::filesystem;

SessionRecord session(std::string id, std::uint64_t next_seq) {
    SessionRecord r;
    r.owner_account_ref = "account.1";
    r.session.id = std::move(id);
    r.session.status = "working";
    r.next_seq = next_seq;
    return r;
}

std::string line(std::uint64_t seq, std::string_view session_id, std::string_view text = "x") {
    return dispatcher::write_text(json::Value{{"at", 1}, {"kind", "assistant_text"}, {"seq", seq},
                                              {"sessionId", session_id}, {"text", text}})
               .value() +
           "\n";
}

std::vector<std::uint64_t> seqs(const SessionRecord& r) {
    std::vector<std::uint64_t> out;
    for (const auto& e : r.events) out.push_back(e["seq"].get<std::uint64_t>());
    return out;
}

class Journals : public StateFolder {
protected:
    void SetUp() override {
        StateFolder::SetUp();
        fs::create_directories(m_paths.journal_dir);
    }
    fs::path journal(std::string_view id) const { return stream_journal_path(m_paths.runtime_dir, id); }
};

TEST_F(Journals, NameComesFromTheSessionIdAlone) {
    EXPECT_EQ(stream_journal_path("/r", "ses-1"), fs::path("/r/stream-journal/b3a83d15f0eff104cbb15584.jsonl"));
    EXPECT_EQ(stream_journal_path("/r", "ses-1"), stream_journal_path("/r", "ses-1"));
    EXPECT_NE(stream_journal_path("/r", "ses-1"), stream_journal_path("/r", "ses-2"));
}

TEST_F(Journals, RecoveryFoldsNewCompleteLinesOfTheSession) {
    struct Case {
        std::string_view name;
        std::string bytes;
        std::uint64_t next_seq;
        std::vector<std::uint64_t> folded;
        std::uint64_t next_seq_after;
    };
    const std::string bad_utf8_tail = line(3, "ses-1").substr(0, 20) + "\xe2\x9c";
    const Case cases[] = {
        {"lines at or below nextSeq are skipped", line(5, "ses-1") + line(6, "ses-1") + line(7, "ses-1"), 6, {7}, 7},
        {"a torn last line is skipped", line(1, "ses-1") + line(2, "ses-1") + line(3, "ses-1").substr(0, 30), 0,
         {1, 2}, 2},
        {"a last line torn inside a character is skipped", line(1, "ses-1") + line(2, "ses-1") + bad_utf8_tail, 0,
         {1, 2}, 2},
        {"another session's line is skipped", line(1, "ses-1") + line(9, "ses-2") + line(2, "ses-1"), 0, {1, 2}, 2},
        {"repeated and out-of-order lines are skipped", line(1, "ses-1") + line(1, "ses-1") + line(3, "ses-1") +
                                                            line(2, "ses-1"),
         0, {1, 3}, 3},
        {"lines without seq, empty lines and non-objects are skipped",
         "\n[1]\n{\"sessionId\":\"ses-1\"}\r\nnot json\n" + line(4, "ses-1"), 0, {4}, 4},
        {"carriage returns before line feeds", "{\"seq\":1,\"sessionId\":\"ses-1\"}\r\n", 0, {1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(journal("ses-1"), c.bytes);
        std::map<std::string, SessionRecord> sessions;
        sessions.emplace("ses-1", session("ses-1", c.next_seq));
        ASSERT_TRUE(recover_stream_journals(m_paths.runtime_dir, sessions));
        EXPECT_EQ(seqs(sessions.at("ses-1")), c.folded);
        EXPECT_EQ(sessions.at("ses-1").next_seq, c.next_seq_after);
    }
}

TEST_F(Journals, RecoveryStopsOnUnreadableJournals) {
    std::map<std::string, SessionRecord> sessions;
    sessions.emplace("ses-1", session("ses-1", 0));
    sessions.emplace("ses-2", session("ses-2", 0));
    {
        SCOPED_TRACE("a complete line that is not UTF-8");
        write(journal("ses-2"), line(1, "ses-2") + "{\"seq\":2,\"text\":\"\xff\"}\n");
        auto recovered = recover_stream_journals(m_paths.runtime_dir, sessions);
        ASSERT_FALSE(recovered);
        EXPECT_EQ(recovered.error(), "Velmarr could not read stream progress: stream did not contain valid UTF-8");
        fs::remove(journal("ses-2"));
    }
    {
        SCOPED_TRACE("a journal that cannot be opened");
        // A socket has metadata but no open(). It is bound at a short path
        // (socket paths are limited to 107 bytes) and linked into place.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string bound = "/tmp/talix-velmarr-journal-" + std::to_string(::getpid()) + ".sock";
        std::copy(bound.begin(), bound.end(), address.sun_path);
        ::unlink(bound.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::link(bound.c_str(), journal("ses-1").c_str()), 0);
        ::unlink(bound.c_str());
        auto recovered = recover_stream_journals(m_paths.runtime_dir, sessions);
        ::close(fd);
        ASSERT_FALSE(recovered);
        EXPECT_EQ(recovered.error(), "Velmarr could not read its stream journal: No such device or address (os error 6)");
    }
}

TEST_F(Journals, AppendedBatchesReadBackAndClear) {
    const std::vector<json::Value> batch = {
        json::Value{{"text", "naïve café — ✓"}, {"kind", "assistant_text"}, {"seq", 1}, {"sessionId", "ses-1"}, {"at", 3}},
        json::Value{{"kind", "thinking"}, {"seq", 2}, {"sessionId", "ses-1"}, {"at", 4}, {"n", 1.5}},
    };
    ASSERT_TRUE(append_stream_journal(m_paths.runtime_dir, "ses-1", batch));
    ASSERT_TRUE(append_stream_journal(m_paths.runtime_dir, "ses-1", {json::Value{{"seq", 3}, {"sessionId", "ses-1"}}}));
    EXPECT_EQ(mode_of(journal("ses-1")), 0600u);
    EXPECT_EQ(read(journal("ses-1")),
              R"({"at":3,"kind":"assistant_text","seq":1,"sessionId":"ses-1","text":"naïve café — ✓"})"
              "\n"
              R"({"at":4,"kind":"thinking","n":1.5,"seq":2,"sessionId":"ses-1"})"
              "\n"
              R"({"seq":3,"sessionId":"ses-1"})"
              "\n");
    std::map<std::string, SessionRecord> sessions;
    sessions.emplace("ses-1", session("ses-1", 0));
    ASSERT_TRUE(recover_stream_journals(m_paths.runtime_dir, sessions));
    EXPECT_EQ(sessions.at("ses-1").events.at(0), batch[0]);

    testing::internal::CaptureStderr();
    clear_stream_journal(m_paths.runtime_dir, "ses-1");
    clear_stream_journal(m_paths.runtime_dir, "ses-1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(journal("ses-1")));

    fs::remove_all(m_paths.journal_dir);
    auto failed = append_stream_journal(m_paths.runtime_dir, "ses-1", batch);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Velmarr could not open its stream journal: No such file or directory (os error 2)");
}

TEST_F(Journals, StartUpWritesTheStoreBeforeItClearsJournals) {
    VelmarrStore store = VelmarrStore::fresh();
    store.sessions.emplace("ses-1", session("ses-1", 1));
    fs::create_directories(m_paths.state_dir);
    ASSERT_TRUE(persist_store(m_paths.state_file, store));
    write(journal("ses-1"), line(1, "ses-1") + line(2, "ses-1", "streamed") + line(3, "ses-1").substr(0, 10));
    write(journal("ses-gone"), line(1, "ses-gone"));

    {
        SCOPED_TRACE("a start whose repair fails keeps the journals");
        auto started = start_state_store(m_paths, [](VelmarrStore&) -> Result<void> { return fail("repair failed"); });
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), "repair failed");
        EXPECT_TRUE(fs::exists(journal("ses-1")));
    }
    auto started = start_state_store(m_paths, [](VelmarrStore& s) -> Result<void> {
        s.sessions.at("ses-1").session.status = "idle";
        return {};
    });
    ASSERT_TRUE(started) << started.error();
    auto on_disk = read_store_text(read(m_paths.state_file).value()).value();
    EXPECT_EQ(seqs(on_disk.sessions.at("ses-1")), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(on_disk.sessions.at("ses-1").events.at(0)["text"], "streamed");
    EXPECT_EQ(on_disk.sessions.at("ses-1").session.status, "idle");
    EXPECT_FALSE(fs::exists(journal("ses-1")));
    // The journal of a session no longer in the store stays.
    EXPECT_TRUE(fs::exists(journal("ses-gone")));

    // A poisoned state lock stops the clearing with its sentence.
    EXPECT_THROW((void)(*started)->with_locked([](VelmarrStore&) -> int { throw std::runtime_error("fault"); }),
                 std::runtime_error);
    EXPECT_EQ(clear_recovered_stream_journals(m_paths.runtime_dir, **started).error(), "Velmarr state lock was poisoned.");
}

TEST_F(Journals, ANewerLayoutIsNeitherWrittenBackNorCleared) {
    const std::string doc = R"({"schemaVersion":9,"future":true,"sessions":{"ses-1":)" +
                            dispatcher::write_text(session("ses-1", 0)).value() + "}}";
    write(m_paths.state_file, doc);
    write(journal("ses-1"), line(1, "ses-1"));
    auto started = start_state_store(m_paths, nullptr);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(read(m_paths.state_file), doc);
    EXPECT_TRUE(fs::exists(journal("ses-1")));
}

}  // namespace journal_test
}  // namespace talix::velmarr::test
