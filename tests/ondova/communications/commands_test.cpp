// The phone link's command table: every command once, the ones that wait on
// the listener, Tailscale or the doorbell off the main thread, and arguments
// refused by kind before any operation runs.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fixture.h"
#include "ondova/communications/pairing_commands.h"
#include "ondova/sync/replies.h"

namespace talix::ondova::communications {
namespace commands_test {

using testing::Answer;

class LinkCommandTable : public testing::LinkCommandsTest {};

TEST_F(LinkCommandTable, EveryCommandIsDeclaredOnceAndWaitingOnesStayOffTheMainThread) {
    const std::set<std::string> waiting{"create_ondova_pairing_session", "refresh_ondova_pairing_session",
                                        "read_ondova_pairing_session",   "read_ondova_pairing_device_state",
                                        "force_repair_ondova_pairing",   "read_ondova_sync_readiness",
                                        "trigger_ondova_sync_now",       "configure_ondova_tailscale_serve",
                                        "revoke_ondova_trusted_device",  "export_ondova_agent_context_folders",
                                        "reset_ondova_continuity_stream_baseline",
                                        "create_ondova_messages_conversation", "queue_ondova_messages_outbound",
                                        "retry_ondova_messages_outbox",  "retry_ondova_message_execution",
                                        "mutate_artifact_record",        "tombstone_artifact_and_queue",
                                        "resolve_artifact_conflict",     "write_artifact_record",
                                        "tombstone_artifact_record"};
    std::set<std::string> names;
    for (const auto& spec : commands::command_table()) {
        SCOPED_TRACE(spec.name);
        EXPECT_TRUE(names.insert(spec.name).second) << "declared twice";
        if (waiting.contains(spec.name)) {
            EXPECT_EQ(spec.execution, dispatcher::ExecutionKind::lane);
            EXPECT_FALSE(spec.lane.empty());
        } else if (spec.name != "clear_ondova_peer_error" &&
                   spec.name != "read_ondova_stream_reset_progress") {
            EXPECT_NE(spec.execution, dispatcher::ExecutionKind::main_thread);
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{
                         "create_ondova_pairing_session", "refresh_ondova_pairing_session",
                         "read_ondova_pairing_session", "read_ondova_pairing_device_state",
                         "force_repair_ondova_pairing", "pair_ondova_member", "unpair_ondova_member",
                         "read_ondova_sync_readiness", "read_ondova_sync_state_summary", "trigger_ondova_sync_now",
                         "read_ondova_sync_events", "import_ondova_sync_payload",
                         "export_ondova_agent_context_folders", "read_ondova_export_status",
                         "read_ondova_member_export_selection", "configure_ondova_tailscale_serve",
                         "revoke_ondova_trusted_device", "clear_ondova_peer_error",
                         "reset_ondova_continuity_stream_baseline", "read_ondova_stream_reset_progress",
                         "read_ondova_messages_snapshot",
                         "read_ondova_messages_conversation", "create_ondova_messages_conversation",
                         "queue_ondova_messages_outbound", "retry_ondova_messages_outbox",
                         "retry_ondova_message_execution", "mutate_artifact_record",
                         "tombstone_artifact_and_queue", "resolve_artifact_conflict", "write_artifact_record",
                         "tombstone_artifact_record"}));
    // Every surface command the readiness report lists is in the table.
    for (const std::string_view name : identity::ONDOVA_COMMAND_SURFACE)
        EXPECT_TRUE(names.contains(std::string(name))) << name;
}

TEST_F(LinkCommandTable, ArgumentsOfTheWrongKindAreRefusedBeforeTheOperationRuns) {
    sign_in(42);
    const auto invalid = [](const std::string& key, const std::string& command) {
        return "invalid args `" + key + "` for command `" + command + "`: ";
    };
    const struct {
        const char* command;
        json::Value args;
        std::string refusal;  // a prefix of the sentence
    } cases[] = {
        {"pair_ondova_member", json::Value::object(),
         invalid("memberId", "pair_ondova_member") + "command pair_ondova_member missing required key memberId"},
        {"pair_ondova_member", {{"memberId", nullptr}}, invalid("memberId", "pair_ondova_member")},
        {"pair_ondova_member", {{"memberId", 7}}, invalid("memberId", "pair_ondova_member")},
        {"unpair_ondova_member", {{"memberId", {"a"}}}, invalid("memberId", "unpair_ondova_member")},
        {"force_repair_ondova_pairing", {{"input", "RESET"}}, invalid("input", "force_repair_ondova_pairing")},
        {"force_repair_ondova_pairing", {{"input", {{"deviceId", "device.one"}}}},
         invalid("input", "force_repair_ondova_pairing")},
        {"import_ondova_sync_payload", {{"payload", nullptr}}, invalid("payload", "import_ondova_sync_payload")},
        {"import_ondova_sync_payload", {{"payload", {{"agents", "one"}}}},
         invalid("payload", "import_ondova_sync_payload")},
        {"reset_ondova_continuity_stream_baseline", {{"input", nullptr}},
         invalid("input", "reset_ondova_continuity_stream_baseline")},
        {"revoke_ondova_trusted_device", {{"deviceId", nullptr}}, invalid("deviceId", "revoke_ondova_trusted_device")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        const Answer answer = call(c.command, c.args);
        ASSERT_FALSE(answer.ok) << answer.value;
        EXPECT_TRUE(answer.error().starts_with(c.refusal)) << answer.error();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_agent_export_scope"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_imported_agents"), 0);

    // An empty text reaches the operation, which decides; commands without
    // arguments ignore whatever the call carries.
    EXPECT_EQ(call("pair_ondova_member", {{"memberId", ""}}).error(), MEMBER_ID_INVALID);
    const Answer summary = call("read_ondova_sync_state_summary", {{"memberId", 1}, {"input", nullptr}});
    ASSERT_TRUE(summary.ok) << summary.value;
    EXPECT_TRUE(summary.value.contains("advertisedStreamIds"));
}

}  // namespace commands_test
}  // namespace talix::ondova::communications
