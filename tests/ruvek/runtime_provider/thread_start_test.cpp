// Every operation that needs a thread of its own (the runner's three pipe
// workers, discovery's line reader, the probe listener's capture thread)
// ends with its sentence when that thread cannot start; the process goes on.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ruvek/runtime_provider/bounded_process.h"
#include "ruvek/runtime_provider/codex_discovery.h"
#include "ruvek/runtime_provider/probe_listener.h"
#include "ruvek/runtime_provider/refusals.h"
#include "ruvek/runtime_provider/standin.h"
#include "support/temp_dir.h"

namespace talix::ruvek::runtime_provider {
namespace thread_start_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ThreadStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        auto dir = test::TempDir::create("rp-threads");
        ASSERT_TRUE(dir);
        m_dir.emplace(std::move(*dir));
        // A tool that would run far longer than any test: only a stop ends it.
        m_tool = test::write_script(*m_dir, "codex", "echo $$ > \"$0.pid.part\" && mv \"$0.pid.part\" \"$0.pid\"\nexec sleep 30");
    }
    std::optional<test::TempDir> m_dir;
    fs::path m_tool;
};

TEST_F(ThreadStartTest, OperationFailsWithItsSentenceAndTheProcessGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory cannot live with an address-space limit";
#endif
    struct Case {
        const char* name;
        std::function<std::string()> operation;
        std::string sentence;
    };
    const Case cases[] = {
        {"runner",
         [&] {
             BoundedRun run;
             run.program = m_tool;
             run.working_dir = m_dir->path();
             run.time_limit = 20s;
             auto out = bounded_process_inner(run);
             return out ? std::string("output: ") + *out : out.error();
         },
         std::string(RUN_THREAD_FAILED)},
        {"discovery reader",
         [&] {
             auto found = codex_discovery(m_tool, m_dir->path(), nullptr);
             return found ? std::string("discovered") : found.error();
         },
         std::string(RUN_THREAD_FAILED)},
        {"probe listener",
         [&] {
             auto listener = ProbeListener::open("claude-code", "POST /v1/messages");
             return listener ? std::string("listening") : listener.error();
         },
         isolation_refusal("claude-code")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limits stay with the process, so each case runs in a child of
        // its own, which leaves through _Exit and removes the folder itself.
        EXPECT_EXIT(
            {
                int code = 3;
                if (test::forbid_new_threads()) {
                    const std::string got = c.operation();
                    code = got == c.sentence ? 0 : 1;
                    if (code != 0) fprintf(stderr, "got: %s\n", got.c_str());
                }
                // A tool that was started must be gone with its group.
                if (auto pid = test::read_text_file(m_tool.string() + ".pid"))
                    if (test::process_exists(static_cast<pid_t>(std::stol(*pid)))) code = 4;
                m_dir->remove();
                std::_Exit(code);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace thread_start_test
}  // namespace talix::ruvek::runtime_provider
