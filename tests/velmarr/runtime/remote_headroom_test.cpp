// The remote check before a job that runs ssh, against a real sshd on
// loopback: measured once, then answered from the cache within a minute.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scoped_env.h"
#include "support/ssh_server.h"
#include "velmarr/jobs.h"
#include "velmarr/runtime/runtime_fixture.h"

namespace talix::velmarr {
namespace remote_headroom_test {

class RemoteHeadroomSshTest : public test::RuntimeFolder {};

TEST_F(RemoteHeadroomSshTest, MeasuredOverSshAtMostOnceAMinute) {
    auto server = talix::test::SshServer::start();
    ASSERT_TRUE(server) << server.error();
    // An ssh that counts its runs before handing over to the test server's.
    const auto counting = m_dir->path() / "counting-bin";
    const auto count = m_dir->path() / "ssh-runs";
    std::filesystem::create_directories(counting);
    write_file(counting / "ssh", "#!/bin/sh\necho run >> '" + count.string() + "'\nexec '" +
                                     (*server)->ssh_wrapper().string() + "' \"$@\"\n");
    ::chmod((counting / "ssh").c_str(), 0755);
    talix::test::ScopedEnv env;
    env.set("PATH", counting.string() + ":" + (*server)->path_with_wrapper());
    auto runtime = start();
    ASSERT_TRUE(runtime);
    const std::string host(talix::test::SshServer::HOST_ALIAS);
    auto runs = [&] {
        const auto text = read_file(count).value_or("");
        return std::count(text.begin(), text.end(), '\n');
    };

    // Not a remote job: nothing is measured.
    EXPECT_FALSE(remote_headroom_defer(*runtime, host, "/tmp", m_root, "make test"));
    EXPECT_FALSE(remote_headroom_defer(*runtime, "", "/tmp", m_root, "ssh box make"));
    EXPECT_EQ(runs(), 0);

    const auto first = remote_headroom_defer(*runtime, host, "/tmp", m_root, "ssh " + host + " make");
    EXPECT_EQ(runs(), 1);
    if (first) {
        EXPECT_TRUE(first->starts_with("Velmarr will not start this work on " + host + " yet: ")) << *first;
    }
    const auto second = remote_headroom_defer(*runtime, host, "/tmp", m_root, "SSH " + host + " make");
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(second, first);
}

}  // namespace remote_headroom_test
}  // namespace talix::velmarr
