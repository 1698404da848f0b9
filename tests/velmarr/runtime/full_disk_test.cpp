// The workspace on a small tmpfs that fills up in the middle of a turn. The
// agent finishes while nothing can be written; the turn still ends (in
// memory, with the write failure on the session's last line), nothing else
// starts, and once the disk has room again the ending is written by the
// retry, the line is the turn's own again and the queued message runs.
// Regression: the completion's failed write put the session back to
// "working" for good, and a new message queued behind a turn that was over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/build_tree.h"
#include "support/scoped_env.h"
#include "velmarr/restart.h"
#include "velmarr/runtime/runtime_fixture.h"
#include "velmarr/small_disk.h"
#include "velmarr/state/journal.h"
#include "velmarr/submission.h"
#include "velmarr/turn.h"
#include "velmarr/unsaved_endings.h"

namespace talix::velmarr {
namespace full_disk_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view REPLY =
    "{\"type\":\"assistant\",\"message\":{\"id\":\"msg_1\",\"content\":[{\"type\":\"text\",\"text\":\"Hello from "
    "the stand-in\"}]}}\n"
    "{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"Hello from the stand-in\","
    "\"session_id\":\"6f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f\"}\n";

class FullDisk : public test::RuntimeFolder {
protected:
    void SetUp() override {
        RuntimeFolder::SetUp();
        auto [disk, why] = test::SmallDisk::mount(m_root, 4 << 20);
        if (!disk) GTEST_SKIP() << why;
        m_disk.emplace(std::move(*disk));
        m_standin = m_dir->path() / "standin";
        m_project = m_dir->path() / "project";
        fs::create_directories(m_standin);
        fs::create_directories(m_project);
        ASSERT_EQ(::mkfifo((m_standin / "feed").c_str(), 0600), 0);
        write_file(m_standin / "mode", "relay");
        m_env.set("TALIX_VELMARR_CLAUDE_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT));
        m_env.set("STANDIN_DIR", m_standin.string());
    }

    template <class F>
    bool eventually(F&& done, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Hands the relaying agent its whole output: the pipe is held open for
    // writing until the agent, whenever it opens it, has read everything,
    // and closing it then ends the agent's input.
    bool feed_reply() {
        const int fd = ::open((m_standin / "feed").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        bool fed = ::write(fd, REPLY.data(), REPLY.size()) == static_cast<ssize_t>(REPLY.size());
        fed = fed && eventually([&] {
            int waiting = 0;
            return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
        });
        ::close(fd);
        return fed;
    }

    static std::vector<std::string> outcomes(const SessionRecord& record) {
        std::vector<std::string> out;
        for (const auto& event : record.events)
            if (event.value("kind", std::string()) == "turn_done") out.push_back(event.value("outcome", std::string()));
        return out;
    }

    std::optional<test::SmallDisk> m_disk;
    fs::path m_standin;
    fs::path m_project;
    talix::test::ScopedEnv m_env;
};

TEST_F(FullDisk, ATurnEndingWrittenOnceTheDiskHasRoomStartsTheQueue) {
    struct Case {
        std::string_view agent;
        std::string_view status;  // of the session once the turn ended
        std::string_view outcome;
    };
    const Case cases[] = {
        {"relay", "idle", "ok"},
        {"relay-fail", "failed", "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agent);
        m_disk->free();
        write_file(m_standin / "mode", c.agent);
        VelmarrStore store = VelmarrStore::fresh();
        auto record = session("s-1", "acct-1", "idle");
        record.session.runtime = "claude-code";
        record.session.model_id = "claude-fable-5";
        record.session.project_path = m_project.string();
        // A thread with some history: its document needs far more room than
        // the few pages that files removed during the turn give back.
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(push_event(record, json::Value{{"kind", "assistant_text"}, {"text", std::string(1000, 'h')}}));
        store.sessions = {{"s-1", record}};
        write_store(store);
        auto runtime = start();
        ASSERT_TRUE(runtime);
        auto first = submit_turn(*runtime, "acct-1", "s-1", "the first message", {}, "queue", new_uuid());
        ASSERT_TRUE(first) << first.error();
        ASSERT_EQ(first->status, "started");
        auto second = submit_turn(*runtime, "acct-1", "s-1", "the second message", {}, "queue", new_uuid());
        ASSERT_TRUE(second) << second.error();
        ASSERT_EQ(second->status, "queued");

        // The disk fills while the agent works; then the agent ends.
        m_disk->fill();
        ASSERT_TRUE(feed_reply());
        ASSERT_TRUE(eventually([&] { return snapshot(*runtime).session.status != "working"; }))
            << "the turn stayed working after its agent exited";
        const auto ended = snapshot(*runtime);
        EXPECT_EQ(ended.session.status, c.status);
        EXPECT_EQ(ended.session.last_line,
                  unsaved_ending_line("Velmarr could not sync its staged state: No space left on device (os error 28)"));
        EXPECT_EQ(outcomes(ended), std::vector<std::string>{std::string(c.outcome)});
        // Nothing starts behind an ending that is not on disk.
        EXPECT_EQ(ended.pending_turns.size(), 1u);
        EXPECT_EQ(stored().sessions.at("s-1").session.status, "working");

        // Room again: the retry writes the ending (the failure note gone from
        // the line), then the queued message runs.
        write_file(m_standin / "mode", "reply");
        m_disk->free();
        ASSERT_TRUE(eventually([&] { return !outcomes(stored().sessions.at("s-1")).empty(); }))
            << "the ending was never written";
        const auto landed = stored().sessions.at("s-1");
        EXPECT_EQ(outcomes(landed).front(), c.outcome);
        EXPECT_NE(landed.session.last_line, ended.session.last_line);
        ASSERT_TRUE(eventually([&] {
            const auto on_disk = stored().sessions.at("s-1");
            return outcomes(on_disk).size() == 2 && on_disk.session.status == "idle" && on_disk.pending_turns.empty();
        })) << "the queue never ran";
        const auto done = stored().sessions.at("s-1");
        EXPECT_EQ(outcomes(done), (std::vector<std::string>{std::string(c.outcome), "ok"}));
        EXPECT_EQ(done.session.last_line, "Turn complete");
        EXPECT_TRUE(eventually([&] { return runtime->active_run_sessions().value().empty(); }));
        EXPECT_FALSE(fs::exists(stream_journal_path(m_paths.runtime_dir, "s-1")));
        ASSERT_TRUE(eventually([&] { return runtime.use_count() == 1; })) << "a worker still holds the runtime";
        runtime.reset();
    }
}

}  // namespace full_disk_test
}  // namespace talix::velmarr
