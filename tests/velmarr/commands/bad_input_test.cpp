// Bad input at the bridge and refusals of the operations: each answered with
// its exact sentence, before anything is stored, emitted or opened.
#include <string>
#include <vector>

#include "command_fixture.h"
#include "velmarr/state/state_store.h"

namespace talix::velmarr::test {
namespace bad_input_test {

const std::string REQUEST = "5a0e4c1d-2b3f-4a6e-9c8d-7e6f5a4b3c2d";
const std::string U64 = "an integer from 0 to 18446744073709551615";

std::string invalid(const std::string& command, const std::string& key, const std::string& detail) {
    return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}
std::string missing(const std::string& command, const std::string& key) {
    return invalid(command, key, "command " + command + " missing required key " + key);
}

// Every command that reads an argument, with the key its empty call names:
// the first required key in reading order, never a later one.
TEST_F(VelmarrCommandTable, AnEmptyCallNamesTheFirstRequiredKey) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"velmarr_submit_turn", "sessionId"},
        {"velmarr_send_turn", "sessionId"},
        {"velmarr_interrupt", "sessionId"},
        {"velmarr_steer_queued_turn", "sessionId"},
        {"velmarr_update_queued_turn", "sessionId"},
        {"velmarr_delete_queued_turn", "sessionId"},
        {"velmarr_list_queued_turns", "sessionId"},
        {"velmarr_list_work_orders", "sessionId"},
        {"velmarr_native_turn", "conversationId"},
        {"velmarr_create_session", "projectPath"},
        {"velmarr_rename_session", "sessionId"},
        {"velmarr_set_session_archived", "sessionId"},
        {"velmarr_delete_session", "sessionId"},
        {"velmarr_discover_projects", "sourceHost"},
        {"velmarr_transcript_page", "sessionId"},
        {"velmarr_events", "sessionId"},
        {"velmarr_open_session_window", "sessionId"},
        {"velmarr_stage_attachment_chunk", "uploadId"},
        {"velmarr_attachment_preview", "path"},
        {"velmarr_prepare_attachments", "paths"},
        {"velmarr_list_background_jobs", "sessionId"},
        {"velmarr_cancel_background_job", "sessionId"},
        {"velmarr_set_model", "modelId"},
        {"velmarr_set_model_policy", "sessionId"},
        {"velmarr_connect_runtime", "runtimeId"},
        {"velmarr_set_native_skill_enabled", "skillId"},
        {"velmarr_update_native_skill", "skillId"},
        {"velmarr_set_delegate_enabled", "enabled"},
        {"set_velmarr_execution_selection", "selection"},
        {"save_velmarr_execution_policy", "policy"},
    };
    const std::string id = create_session("kept");
    const std::string before = state_file_text();
    for (const auto& [command, key] : rows) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(command, "{}"), (Answer{false, missing(command, key)}));
    }
    EXPECT_EQ(state_file_text(), before);
    EXPECT_TRUE(m_app->events().empty());
    EXPECT_TRUE(m_app->opened().empty());
}

TEST_F(VelmarrCommandTable, MalformedArgumentsAreRefusedBeforeTheOperation) {
    const std::string id = create_session("kept");
    const std::string session = "\"sessionId\":\"" + id + "\"";
    struct Row {
        std::string command;
        std::string arguments;
        std::string error;
    };
    const std::vector<Row> rows = {
        // The cursor of the event tail is a u64.
        {"velmarr_events", "{" + session + "}", missing("velmarr_events", "afterSeq")},
        {"velmarr_events", "{" + session + ",\"afterSeq\":-1}",
         invalid("velmarr_events", "afterSeq", "invalid value: integer out of range, expected " + U64)},
        {"velmarr_events", "{" + session + ",\"afterSeq\":1.5}",
         invalid("velmarr_events", "afterSeq", "invalid type: a floating-point number, expected " + U64)},
        {"velmarr_events", "{" + session + ",\"afterSeq\":\"3\"}",
         invalid("velmarr_events", "afterSeq", "invalid type: a string, expected " + U64)},
        {"velmarr_events", "{" + session + ",\"afterSeq\":18446744073709551616}",
         invalid("velmarr_events", "afterSeq", "invalid value: integer out of range, expected " + U64)},
        {"velmarr_transcript_page", "{" + session + ",\"beforeSeq\":-3}",
         invalid("velmarr_transcript_page", "beforeSeq", "invalid value: integer out of range, expected " + U64)},
        // Bytes are 0 to 255; the offset is a u64, read before the bytes.
        {"velmarr_stage_attachment_chunk",
         R"({"uploadId":"u1","name":"a.png","offset":0,"bytes":[1,256],"done":true})",
         invalid("velmarr_stage_attachment_chunk", "bytes",
                 "element 1: invalid value: integer out of range, expected an integer from 0 to 255")},
        {"velmarr_stage_attachment_chunk", R"({"uploadId":"u1","name":"a.png","offset":-1,"bytes":[256]})",
         invalid("velmarr_stage_attachment_chunk", "offset",
                 "invalid value: integer out of range, expected " + U64)},
        // Only the first failing key in reading order is named.
        {"velmarr_submit_turn", "{" + session + R"(,"text":"go","attachments":null})",
         missing("velmarr_submit_turn", "disposition")},
        {"velmarr_submit_turn", "{" + session + R"(,"text":5,"disposition":3})",
         invalid("velmarr_submit_turn", "text", "invalid type: an integer, expected a string")},
        // A work order's attachment list is required, even when empty.
        {"velmarr_submit_work_order",
         "{" + session + R"(,"instruction":"go","mode":"delegate","requestId":")" + REQUEST + "\"}",
         missing("velmarr_submit_work_order", "attachments")},
        {"velmarr_set_model", R"({"sessionId":7})", missing("velmarr_set_model", "modelId")},
        {"velmarr_open_session_window", R"({"sessionId":12})",
         invalid("velmarr_open_session_window", "sessionId", "invalid type: an integer, expected a string")},
        // A host of the survey needs all three of its fields.
        {"velmarr_runtime_hosts", R"({"machines":[{"id":"m1","label":"Desk"}]})",
         invalid("velmarr_runtime_hosts", "machines", "element 0: missing field `sshHost`")},
        {"velmarr_native_turn", R"({"conversationId":"c1","messages":[{"role":"user"}]})",
         invalid("velmarr_native_turn", "messages", "element 0: missing field `content`")},
    };
    const std::string before = state_file_text();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command + " " + row.arguments);
        EXPECT_EQ(call(row.command, row.arguments), (Answer{false, row.error}));
    }
    // Arguments sent as raw bytes have no keys.
    EXPECT_EQ(call_with("velmarr_create_session", dispatcher::Arguments(dispatcher::RawBody{{1, 2, 3}})),
              (Answer{false, invalid("velmarr_create_session", "projectPath",
                                     "command velmarr_create_session expected a value for key projectPath but "
                                     "the IPC call used a bytes payload")}));
    EXPECT_EQ(state_file_text(), before);
    EXPECT_TRUE(m_app->events().empty());
}

TEST_F(VelmarrCommandTable, OperationRefusalsArriveUnchangedAndChangeNothing) {
    const std::string id = create_session("kept");
    const std::string session = "\"sessionId\":\"" + id + "\"";
    // A working session whose queue is full, stored as such.
    auto filled = m_runtime->state().with_locked([&](VelmarrStore& store) -> Result<void> {
        auto& record = store.sessions.at(id);
        record.session.status = "working";
        for (int i = 0; i < 64; ++i) record.pending_turns.push_back(QueuedTurn{"queued-" + std::to_string(i), "x"});
        record.session.queued_count = 64;
        return persist_store(m_runtime->state().state_file(), store);
    });
    ASSERT_TRUE(filled) << filled.error();
    json::Value many = json::Value::array();
    for (int i = 0; i < 21; ++i) many.push_back(project().string());
    struct Row {
        std::string command;
        std::string arguments;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"velmarr_submit_turn", "{" + session + R"(,"text":"go","disposition":"Queue","requestId":")" + REQUEST + "\"}",
         "Choose queue or steer for this Velmarr submission."},
        {"velmarr_submit_turn", "{" + session + R"(,"text":"go","disposition":"queue","requestId":"r-1"})",
         "Velmarr submission request identifier is invalid."},
        // A null attachment list is an empty one, so the text is all there is.
        {"velmarr_submit_turn",
         "{" + session + R"(,"text":" ","attachments":null,"disposition":"queue","requestId":")" + REQUEST + "\"}",
         "Velmarr needs an instruction or attachment."},
        {"velmarr_submit_turn", "{" + session + R"(,"text":"one more","disposition":"queue","requestId":")" + REQUEST + "\"}",
         "Velmarr already has 64 queued turns. Wait for one to start before adding another."},
        {"velmarr_prepare_attachments", "{\"paths\":" + many.dump() + "}", "Velmarr accepts at most 20 attachments per turn."},
        // The store's check names the attachment by its name.
        {"velmarr_prepare_attachments", R"({"paths":["/dev/null"]})", "Attachment is not a regular file or folder: null"},
        {"velmarr_native_turn", R"({"conversationId":"c1","messages":[],"runtimeId":" provider ",)"
                                R"("vision":{"dataUrl":"data:image/png;base64,AA==","source":"screen"}})",
         "Screen and camera images currently require a connected Codex or Claude Code route."},
        {"velmarr_native_turn", R"({"conversationId":" \t","messages":[]})",
         "Velmarr needs a connected AI provider. Open Settings to connect and verify one."},
        {"velmarr_open_session_window", R"({"sessionId":"  "})",
         "Choose a V.E.L.M.A.R.R. thread before opening a new window."},
        {"set_velmarr_execution_selection",
         R"({"selection":{"runtimeId":"codex","modelId":"gpt-5.6-ziz"},"accountBinding":"account.8"})",
         "velmarr_authority_changed: active account no longer owns this Velmarr operation"},
        {"velmarr_set_model_policy", "{" + session + R"(,"policy":"sometimes"})", "Choose fixed or adaptive model routing."},
        {"velmarr_connect_runtime", R"({"runtimeId":"Codex"})", "Velmarr runtime is not supported."},
    };
    const std::string before = state_file_text();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command + " " + row.arguments);
        EXPECT_EQ(call(row.command, row.arguments), (Answer{false, row.error}));
    }
    EXPECT_EQ(state_file_text(), before);
    EXPECT_TRUE(m_app->events().empty());
    EXPECT_TRUE(m_app->opened().empty());
    EXPECT_EQ(m_runtime->state().with_locked([&](VelmarrStore& store) { return store.sessions.at(id).pending_turns.size(); })
                  .value_or(0),
              64u);
}

TEST_F(VelmarrCommandTable, ExtraKeysAreIgnoredAndAbsentOptionalsAreNone) {
    const std::string id = create_session("kept");
    const auto page = ok_json("velmarr_transcript_page", "{\"sessionId\":\"" + id + "\",\"beforeSeq\":null,\"x\":1}");
    EXPECT_EQ(page["hasEarlier"], false);
    const auto status = ok_json("velmarr_status", R"({"sessionId":null,"unused":[1,2]})");
    EXPECT_TRUE(status.contains("hud"));
    const auto hosts = ok_json("velmarr_runtime_hosts", "{}");
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]["id"], "local");
}

}  // namespace bad_input_test
}  // namespace talix::velmarr::test
