// A machine status check end to end in the real window: a machine whose SSH
// host is a real sshd on the harness's loopback reads "online" after "Check
// status", and the proof in its details block begins with its target.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/ssh_server.h"

namespace talix::e2e {
namespace machines_window_test {

class MachinesWindowTest : public SignedInWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            // sshd listens on the loopback of the harness's network, where
            // the program runs.
            m_server = TRY(test::SshServer::start());
            return std::vector<std::pair<std::string, std::string>>{{"PATH", m_server->path_with_wrapper()}};
        };
    }

    void TearDown() override {
        SignedInWindowTest::TearDown();
        m_server.reset();
    }

    std::unique_ptr<test::SshServer> m_server;
};

TEST_F(MachinesWindowTest, CheckStatusOfAMachineAtTheLoopbackSshd) {
    auto saved = invoke("save_machine", {{"input",
                                          {{"id", "machine-lab"},
                                           {"name", "Lab"},
                                           {"role", "build"},
                                           {"os", "Debian"},
                                           {"connectionMode", "ssh"},
                                           {"sshHost", std::string(test::SshServer::HOST_ALIAS)},
                                           {"tags", json::array()}}}});
    ASSERT_TRUE(saved) << failure(saved.error());
    // The window read the workspace when it opened, which may have been
    // before this save: open the page again, as a restart would.
    auto reloaded = driver().execute("window.talixBeforeReload = true; location.reload(); return null;",
                                     json::array());
    ASSERT_TRUE(reloaded) << failure(reloaded.error());
    auto fresh = wait_until("the page opened again", [&]() -> Result<bool> {
        auto answer = TRY(driver().execute(
            "return window.talixBeforeReload === undefined && document.querySelector('#nav-machines') !== null;",
            json::array()));
        return answer == true;
    });
    ASSERT_TRUE(fresh) << failure(fresh.error());

    ASSERT_TRUE(click("#nav-machines")) << failure("no Machines area");
    const std::string row = "tr[data-machine-id='machine-lab']";
    auto shown = settle({row + " .machine-check button"});
    ASSERT_TRUE(shown) << failure(shown.error());
    auto before = one_text(row + " .machine-status");
    ASSERT_TRUE(before) << failure(before.error());
    EXPECT_EQ(*before, "Configured");

    auto clicked = click(row + " .machine-check button");
    ASSERT_TRUE(clicked) << failure(clicked.error());
    auto online = wait_until("the machine reads online", [&]() -> Result<bool> {
        return TRY(texts(row + " .machine-status")) == std::vector<std::string>{"Online"};
    });
    ASSERT_TRUE(online) << failure(online.error());
    auto result = one_text(row + " .machine-check-result");
    ASSERT_TRUE(result) << failure(result.error());
    EXPECT_EQ(*result, "ssh reachable");
    // The proof sits in a closed details block: read it from the page's text
    // content rather than its rendered text.
    auto proof = driver().execute(
        "return document.querySelector(arguments[0]).textContent;",
        json::array({row + " .machine-check-proof-text"}));
    ASSERT_TRUE(proof) << failure(proof.error());
    const std::string text = proof->get<std::string>();
    EXPECT_TRUE(text.starts_with(std::string("ssh_target=") + std::string(test::SshServer::HOST_ALIAS) +
                                 "\nmode=read-only ssh probe\nsudo=false\npassword_used=false\nhostname="))
        << text;
}

}  // namespace machines_window_test
}  // namespace talix::e2e
