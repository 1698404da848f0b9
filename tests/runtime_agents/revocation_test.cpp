// Removing a trusted phone through the real revocation: its unfinished agent
// turns end "cancelled" inside the revocation's transaction, its running
// turn's process group is stopped and long-polls are woken; a revocation that
// rolls back leaves the turns queued.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ondova/identity_key_store.h"
#include "ondova/pairing/consume.h"
#include "ondova/pairing/fixture.h"
#include "ondova/pairing/revocation.h"
#include "process/command.h"
#include "runtime_agents/runner.h"
#include "runtime_agents/store.h"
#include "support/file_text.h"

namespace talix::runtime_agents {
namespace revocation_test {

using ondova::pairing::testing::Phone;
using namespace std::chrono_literals;

constexpr const char* OWNER = "account.42";

// Whether a process other than a zombie still belongs to the group.
bool group_has_live_member(pid_t group) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat = ::talix::test::stream_text(in);
        const std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream fields(stat.substr(paren + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t member_of = 0;
        fields >> state >> parent >> member_of;
        if (member_of == group && state != 'Z') return true;
    }
    return false;
}

class PhoneRemovalTest : public ondova::pairing::testing::PairingWorkspaceTest {
protected:
    void pair(const Phone& phone, const std::string& consume_id) {
        json::Value body = phone.consume_body(create_code(), OWNER, consume_id);
        body["peerCallbackUrl"] = "http://192.168.1.20:7788/";
        phone.resign(body);
        auto reply = ondova::pairing::consume_ondova_pairing_for_store(db(), ondova::pairing::testing::ready_server(),
                                                                      {}, body);
        ASSERT_TRUE(reply) << reply.error();
    }

    std::string connect_agent() {
        auto connected = store::connect_agent(
            db(), OWNER, store::ConnectInput{"Bot", std::nullopt, "codex", "client.one", OWNER, std::nullopt});
        EXPECT_TRUE(connected) << connected.error();
        return connected ? connected->first.agent_id : std::string();
    }

    void submit(const std::string& agent_id, const std::string& turn_id, const std::string& device) {
        auto submitted = store::submit_turn_for_authority(
            db(), authority(), {agent_id, "conversation." + turn_id, turn_id, "message." + turn_id, "hi", device});
        ASSERT_TRUE(submitted) << submitted.error().text();
    }

    Result<ondova::pairing::OndovaTrustRevocation> revoke(const std::string& device) {
        ondova::identity::OsOndovaSigningKeyStore store;
        return ondova::pairing::revoke_ondova_trusted_device_for_authority_with_teardown(db(), device, store,
                                                                                         authority(), std::nullopt);
    }

    std::string turn_row(const std::string& turn_id) {
        return text("SELECT state || '|' || ifnull(detail, '-') FROM runtime_agent_turns WHERE turn_id = '" + turn_id +
                    "'");
    }
};

TEST_F(PhoneRemovalTest, ThePhonesTurnsEndInsideTheRevocationAndTheirGroupsStop) {
    const Phone phone = Phone::make("one");
    const Phone other = Phone::make("two");
    pair(phone, "consume.one");
    pair(other, "consume.two");
    const std::string agent = connect_agent();
    submit(agent, "turn.running", phone.device_id);
    submit(agent, "turn.queued", phone.device_id);
    submit(agent, "turn.other", other.device_id);
    auto claimed = store::claim_runnable_turns(db(), OWNER, 1);
    ASSERT_TRUE(claimed && claimed->size() == 1u);
    ASSERT_EQ((*claimed)[0].turn_id, "turn.running");

    // The running turn's process: a leader that ignores SIGTERM.
    auto child = process::Command("/bin/sh")
                     .args({"-c", "trap '' TERM; sleep 600 & while :; do sleep 1; done"})
                     .set_stderr(process::Stdio::null())
                     .spawn();
    ASSERT_TRUE(child) << child.error();
    const runner::RunningTurn running = runner::RunningTurn::for_child(std::move(*child));
    ASSERT_TRUE(runner::register_turn(OWNER, "turn.running", running));
    const std::uint64_t generation = runner::generation();

    auto revoked = revoke(phone.device_id);
    ASSERT_TRUE(revoked) << revoked.error();
    const std::string message(store::DEVICE_REMOVED_TURN_MESSAGE);
    EXPECT_EQ(message, "The phone that asked for this turn was removed from TALIX OS, so the turn was stopped.");
    EXPECT_EQ(turn_row("turn.running"), "cancelled|" + message);
    EXPECT_EQ(turn_row("turn.queued"), "cancelled|" + message);
    EXPECT_EQ(turn_row("turn.other"), "queued|-");
    auto events = store::events_after(db(), OWNER, "turn.queued", 0, 10);
    ASSERT_TRUE(events && events->size() == 1u);
    EXPECT_EQ((*events)[0]["status"], "cancelled");
    EXPECT_EQ((*events)[0]["message"], message);
    EXPECT_GT(runner::generation(), generation);
    EXPECT_EQ(runner::stop_mark(running), runner::StopMark::requested);

    // The stop thread kills the group and reaps the leader.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    bool reaped = false;
    while (!reaped && std::chrono::steady_clock::now() < give_up) {
        {
            auto locked = running.child->lock("x");
            ASSERT_TRUE(locked);
            auto status = (**locked).try_wait();
            reaped = status && *status;
        }
        if (!reaped) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(reaped);
    // The rest of the group was sent SIGKILL with the leader; a killed
    // process still reads as running until it is next scheduled.
    while (group_has_live_member(running.process_group) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(group_has_live_member(running.process_group));
    ASSERT_TRUE(runner::unregister_turn(OWNER, "turn.running"));
}

TEST_F(PhoneRemovalTest, ARolledBackRevocationLeavesTheTurnsQueued) {
    const Phone phone = Phone::make("one");
    pair(phone, "consume.one");
    const std::string agent = connect_agent();
    submit(agent, "turn.1", phone.device_id);
    submit(agent, "turn.2", phone.device_id);
    // A step after the turns' cancellation fails, so the revocation rolls back.
    exec("CREATE TRIGGER refuse_teardown BEFORE UPDATE OF peer_callback_url ON ondova_sync_state "
         "BEGIN SELECT RAISE(ABORT, 'store refused'); END");
    auto failed = revoke(phone.device_id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Unable to clear the revoked peer callback: store refused");
    EXPECT_TRUE(db().is_autocommit());
    EXPECT_EQ(turn_row("turn.1"), "queued|-");
    EXPECT_EQ(turn_row("turn.2"), "queued|-");
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_agent_turn_events"), 0);
    EXPECT_EQ(text("SELECT state FROM ondova_trusted_devices WHERE device_id = '" + phone.device_id + "'"), "trusted");
}

}  // namespace revocation_test
}  // namespace talix::runtime_agents
