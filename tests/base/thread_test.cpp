#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <string>
#include <vector>

namespace talix {
namespace thread_test {

std::string kernel_name_of_this_thread() {
    char buffer[64] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return "<error>";
    return buffer;
}

TEST(ThreadName, KernelNameCutTable) {
    struct Case {
        std::string full;
        std::string kernel;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"poller", "poller"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"talix-continuity-listener", "talix-continuit"},
        // "é" takes bytes 14 and 15: the cut backs up before it.
        {"talix-workers-\xC3\xA9", "talix-workers-"},
        // A four-byte character straddling the limit goes whole.
        {"talix-worker-\xF0\x9F\x98\x80x", "talix-worker-"},
        // A character ending exactly at byte 15 stays.
        {"talix-worker-\xC3\xA9x", "talix-worker-\xC3\xA9"},
        {std::string("abc\0def", 7), "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.full);
        std::string cut = kernel_thread_name(c.full);
        EXPECT_EQ(cut, c.kernel);
        EXPECT_LE(cut.size(), KERNEL_THREAD_NAME_MAX);
    }
}

TEST(ThreadName, StartedThreadCarriesFullAndKernelNames) {
    // "é" straddles the 15-byte limit, so the kernel name stops before it.
    const std::string full = "talix-workers-\xC3\xA9-inference";
    std::promise<std::pair<std::string, std::string>> seen;
    auto thread = start_named_thread(full, [&] {
        seen.set_value({std::string(current_thread_name()), kernel_name_of_this_thread()});
    });
    auto [in_code, in_kernel] = seen.get_future().get();
    EXPECT_EQ(in_code, full);
    EXPECT_EQ(in_kernel, "talix-workers-");
    EXPECT_EQ(in_kernel, kernel_thread_name(full));
}

TEST(ThreadName, StopTokenReachesTheThread) {
    std::promise<bool> saw_stop;
    {
        auto thread = start_named_thread("talix-stoppable", [&](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::yield();
            saw_stop.set_value(true);
        });
        // jthread's destructor requests the stop and joins.
    }
    EXPECT_TRUE(saw_stop.get_future().get());
}

}  // namespace thread_test
}  // namespace talix
