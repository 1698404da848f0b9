// The request reader: what it accepts and what each action's arguments
// become, and the exact sentence of every refusal, in the order the checks
// run. The reader is pure, so refused requests run nothing by construction.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

#include "local_control/request/request.h"

namespace talix::local_control {
namespace request_test {

std::string with(std::string_view action, std::string_view fields = "") {
    std::string text = "{\"version\":1,\"action\":\"" + std::string(action) + "\"";
    if (!fields.empty()) text += "," + std::string(fields);
    return text + "}";
}

std::string refusal(std::string_view text) {
    auto parsed = parse_request(text);
    return parsed ? std::string("<accepted>") : parsed.error();
}

std::string nested(int depth) {
    std::string inner(depth - 1, '[');
    inner += std::string(depth - 1, ']');
    return with("sessions.list", "\"session\":" + (inner.empty() ? std::string("{}") : inner));
}

TEST(ControlRequest, RefusalsGiveTheirSentence) {
    const std::string invalid = "Invalid local control request";
    const std::string unsupported = "Unsupported local control action or runtimes";
    const std::string fields = "Unsupported session control fields";
    const std::string password = "A password is required for this step";
    const std::string transfer_id = "A valid transfer id is required";
    const std::string destination = "The destination sign-in name is required";
    const std::string login = "\"source_login\":\"ann\",\"destination_email\":\"ann@example.com\"";
    struct Case {
        std::string text;
        std::string sentence;
    };
    const Case cases[] = {
        // The reader.
        {"not json", invalid},
        {"[1,\"reflex.status\"]", invalid},
        {"{\"action\":\"core.status\"}", invalid},
        {"{\"version\":1}", invalid},
        {with("core.status", "\"extra\":1"), invalid},
        {"{\"version\":1,\"version\":1,\"action\":\"core.status\"}", invalid},
        {with("accounts.transfer.status", "\"transfer\":{\"remote\":true,\"remote\":true}"), invalid},
        {with("accounts.transfer.status", "\"transfer\":{\"other\":1}"), invalid},
        {with("core.status") + " {}", invalid},
        {"{\"version\":256,\"action\":\"core.status\"}", invalid},
        {"{\"version\":-1,\"action\":\"core.status\"}", invalid},
        {"{\"version\":1.0,\"action\":\"core.status\"}", invalid},
        {with("core.use", "\"runtime\":7"), invalid},
        {with("kelda.connect", "\"runtimes\":[\"codex\",1]"), invalid},
        {nested(129), invalid},
        // Version, then session fields, then the action.
        {"{\"version\":2,\"action\":\"nope\"}", "Unsupported local control version"},
        {"{\"version\":0,\"action\":\"core.status\"}", "Unsupported local control version"},
        {with("core.status", "\"session\":{}"), fields},
        {with("sessions.list", "\"item_id\":\"x\""), fields},
        {with("sessions.list", "\"runtimes\":[\"codex\"]"), fields},
        {with("sessions.list", "\"transfer\":{}"), fields},
        {with("sessions.nope"), "Unsupported session control action"},
        {with("sessions.List"), "Unsupported session control action"},
        {with("nope"), unsupported},
        {with("Core.status"), unsupported},
        {with("reflex.status", "\"item_id\":\"x\""), unsupported},
        {with("core.status", "\"name\":\"n\""), unsupported},
        {with("core.status", "\"transfer\":{}"), unsupported},
        {with("accounts.transfer.preview", "\"from\":\"account.1\",\"transfer\":{}"), unsupported},
        // Item ids.
        {with("memory.sensitive.unseal", "\"item_id\":\"" + std::string(129, 'a') + "\""), unsupported},
        {with("memory.sensitive.unseal", "\"item_id\":\"a/b\""), unsupported},
        {with("skills.withdraw", "\"item_id\":\"a b\""), unsupported},
        {with("skills.withdraw", "\"item_id\":\"\""), unsupported},
        {with("skills.withdraw"), unsupported},
        {with("skills.withdraw", "\"item_id\":\"a\",\"model\":\"m\""), unsupported},
        // Models and runtimes.
        {with("core.use", "\"runtime\":\"grok\""), unsupported},
        {with("core.use", "\"runtime\":\"codex\",\"model\":\"-x\""), unsupported},
        {with("core.use", "\"runtime\":\"codex\",\"model\":\"a b\""), unsupported},
        {with("core.use", "\"runtime\":\"codex\",\"model\":\"" + std::string(201, 'm') + "\""), unsupported},
        {with("core.status", "\"runtimes\":[\"codex\"]"), unsupported},
        {with("kelda.connect", "\"runtimes\":[]"), unsupported},
        {with("kelda.connect"), unsupported},
        {with("kelda.connect", "\"runtimes\":[\"codex\",\"codex\",\"grok\",\"cursor\",\"claude\"]"), unsupported},
        {with("kelda.connect", "\"runtimes\":[\"gemini\"]"), unsupported},
        {with("kelda.connect", "\"runtimes\":[\"Codex\"]"), unsupported},
        // API keys.
        {with("reflex.set-key", "\"api_key\":\"" + std::string(2049, 'k') + "\""), unsupported},
        {with("reflex.set-key", "\"api_key\":\"   \""), unsupported},
        {with("reflex.set-key"), unsupported},
        // Phone-run agents.
        {with("ondova.agents.connect", "\"runtime\":\"codex\",\"name\":\"" + std::string(65, 'n') + "\""), unsupported},
        {with("ondova.agents.connect", "\"runtime\":\"codex\",\"name\":\"-n\""), unsupported},
        {with("ondova.agents.connect", "\"runtime\":\"codex\",\"name\":\"a\\u0085b\""), unsupported},
        {with("ondova.agents.connect", "\"runtime\":\"codex\",\"cwd\":\"relative/path\""), unsupported},
        {with("ondova.agents.connect", "\"runtime\":\"codex\",\"cwd\":\"/" + std::string(4096, 'd') + "\""), unsupported},
        {with("ondova.agents.connect", "\"runtime\":\"codex\",\"cwd\":\"/a\\nb\""), unsupported},
        {with("ondova.agents.connect", "\"runtime\":\"grok\""), unsupported},
        {with("ondova.agents.disconnect", "\"agent_id\":\"agent.talix.codex.xyz\""), unsupported},
        {with("ondova.agents.list", "\"runtime\":\"codex\""), unsupported},
        // Transfers.
        {with("accounts.transfer.preview"), "Missing source account"},
        {with("accounts.transfer.preview", "\"to\":\"account.2\""), "Missing source account"},
        {with("accounts.transfer.preview", "\"from\":\"account.1\",\"to\":\"account.2\""),
         "Destination is the signed-in account"},
        {with("accounts.transfer.preview", "\"from\":\"account.01\""), "account authority reference is not canonical"},
        {with("accounts.transfer.prepare", "\"transfer\":{" + login + ",\"password\":\"p\"}"), "Missing source account"},
        {with("accounts.transfer.prepare",
              "\"from\":\"account.1\",\"transfer\":{\"destination_email\":\"ann@example.com\",\"password\":\"p\"}"),
         "A source sign-in name is required"},
        {with("accounts.transfer.prepare",
              "\"from\":\"account.1\",\"transfer\":{\"source_login\":\"-ann\",\"password\":\"p\"}"),
         "A source sign-in name is required"},
        {with("accounts.transfer.prepare", "\"from\":\"account.1\",\"transfer\":{\"source_login\":\"ann\"}"),
         "A destination email is required"},
        {with("accounts.transfer.prepare",
              "\"from\":\"account.1\",\"transfer\":{" + login + ",\"source_name\":\"" + std::string(65, 's') +
                  "\",\"password\":\"p\"}"),
         "The source name must be 1 to 64 printable characters"},
        {with("accounts.transfer.prepare", "\"from\":\"account.1\",\"transfer\":{" + login + "}"), password},
        {with("accounts.transfer.prepare", "\"from\":\"account.1\",\"transfer\":{" + login + ",\"password\":\"\"}"),
         password},
        {with("accounts.transfer.prepare",
              "\"from\":\"account.1\",\"transfer\":{" + login + ",\"password\":\"" + std::string(1025, 'p') + "\"}"),
         password},
        {with("accounts.transfer.prepare",
              "\"from\":\"account.1\",\"transfer\":{" + login + ",\"password\":\"p\",\"snapshot_id\":\"s\"}"),
         unsupported},
        {with("accounts.transfer.prepare", "\"from\":\"account.1\",\"to\":\"account.2\""), unsupported},
        {with("accounts.transfer.execute", "\"transfer\":{\"destination_email\":\"d\",\"password\":\"p\"}"),
         transfer_id},
        {with("accounts.transfer.execute",
              "\"transfer\":{\"transfer_id\":\"xyz_1\",\"destination_email\":\"d\",\"password\":\"p\"}"),
         transfer_id},
        {with("accounts.transfer.rollback", "\"transfer\":{\"transfer_id\":\"aat_1\",\"password\":\"p\"}"), destination},
        {with("accounts.transfer.complete", "\"transfer\":{\"transfer_id\":\"aat_1\",\"destination_email\":\"d\"}"),
         password},
        {with("accounts.transfer.execute",
              "\"from\":\"account.1\",\"transfer\":{\"transfer_id\":\"aat_1\",\"destination_email\":\"d\","
              "\"password\":\"p\"}"),
         unsupported},
        {with("accounts.transfer.execute", "\"transfer\":{\"snapshot_id\":\"s\"}"), unsupported},
        {with("accounts.transfer.status", "\"transfer\":{\"remote\":false}"), unsupported},
        {with("accounts.transfer.status", "\"transfer\":{\"password\":\"p\"}"), unsupported},
        {with("accounts.transfer.status", "\"transfer\":{\"transfer_id\":\"bad\"}"), transfer_id},
        {with("accounts.transfer.status", "\"transfer\":{\"remote\":true,\"password\":\"p\"}"), destination},
        {with("accounts.transfer.status", "\"transfer\":{\"remote\":true,\"destination_email\":\"d\"}"), password},
        {with("accounts.transfer.status", "\"transfer\":{\"snapshot_id\":\"s\"}"), unsupported},
        {with("accounts.transfer.nope"), unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 160));
        EXPECT_EQ(refusal(c.text), c.sentence);
    }
}

TEST(ControlRequest, AcceptedRequestsCarryTheirArgumentsAsSent) {
    // Null means absent; 128 levels deep is still read.
    EXPECT_TRUE(std::holds_alternative<ReflexStatus>(*parse_request(with("reflex.status", "\"api_key\":null"))));
    EXPECT_TRUE(std::holds_alternative<CoreStatus>(*parse_request(with("core.status", "\"item_id\":\"not examined\""))));
    EXPECT_TRUE(parse_request(nested(128)));

    auto sessions = parse_request(with("sessions.list"));
    ASSERT_TRUE(sessions);
    EXPECT_EQ(std::get<Sessions>(*sessions).arguments, json::Value::object());
    auto read = parse_request(with("sessions.read", "\"session\":{\"id\":\"s1\",\"maxTurns\":3}"));
    ASSERT_TRUE(read);
    EXPECT_EQ(std::get<Sessions>(*read).action, "sessions.read");
    EXPECT_EQ(std::get<Sessions>(*read).arguments["maxTurns"], 3);

    auto kelda = parse_request(with("kelda.connect", "\"runtimes\":[\"codex\",\"codex\"]"));
    ASSERT_TRUE(kelda);
    EXPECT_EQ(std::get<KeldaConnect>(*kelda).runtimes, (std::vector<std::string>{"codex", "codex"}));

    auto use = parse_request(with("core.use", "\"runtime\":\"claude\",\"model\":\"" + std::string(200, 'm') + "\""));
    ASSERT_TRUE(use);
    EXPECT_EQ(std::get<CoreUse>(*use).runtime, "claude");
    EXPECT_EQ(std::get<CoreUse>(*use).model->size(), 200u);

    auto key = parse_request(with("reflex.set-key", "\"api_key\":\" " + std::string(2046, 'k') + " \""));
    ASSERT_TRUE(key);
    EXPECT_EQ(std::get<ReflexSetKey>(*key).key.size(), 2048u);

    auto connect = parse_request(with("ondova.agents.connect",
                                      "\"runtime\":\"codex\",\"name\":\"  Desk agent  \",\"cwd\":\"/work/../x\""));
    ASSERT_TRUE(connect);
    EXPECT_EQ(*std::get<OndovaAgentsConnect>(*connect).name, "  Desk agent  ");
    EXPECT_EQ(*std::get<OndovaAgentsConnect>(*connect).cwd, "/work/../x");

    auto disconnect = parse_request(
        with("ondova.agents.disconnect", "\"agent_id\":\"agent.talix.codex.0123456789abcdef01234567\""));
    ASSERT_TRUE(disconnect) << disconnect.error();

    auto item = parse_request(with("memory.sensitive.unseal", "\"item_id\":\"" + std::string(128, 'a') + "\""));
    ASSERT_TRUE(item);
    EXPECT_EQ(std::get<MemorySensitiveUnseal>(*item).item_id.size(), 128u);
    EXPECT_TRUE(std::holds_alternative<ReflexEnabled>(*parse_request(with("reflex.disable"))));
    EXPECT_FALSE(std::get<ReflexEnabled>(*parse_request(with("reflex.disable"))).enabled);
    EXPECT_TRUE(std::get<OndovaAgentsEnabled>(*parse_request(with("ondova.agents.enable"))).enabled);
}

TEST(ControlRequest, TransferStepsBuildTheirParameters) {
    auto preview = parse_request(with("accounts.transfer.preview", "\"from\":\"account.12\""));
    ASSERT_TRUE(preview);
    EXPECT_EQ(std::get<TransferPreview>(*preview).source, "account.12");

    auto prepare = parse_request(
        with("accounts.transfer.prepare",
             "\"from\":\"account.12\",\"transfer\":{\"source_login\":\" ann \",\"destination_email\":\"bo@example.com\","
             "\"source_name\":\"Ann\",\"password\":\" secret \",\"remote\":null}"));
    ASSERT_TRUE(prepare) << prepare.error();
    const auto& p = std::get<TransferPrepare>(*prepare).params;
    EXPECT_EQ(p.source, "account.12");
    EXPECT_EQ(p.source_login, " ann ");
    EXPECT_EQ(p.destination_login, "bo@example.com");
    EXPECT_EQ(p.source_name, "Ann");
    EXPECT_EQ(p.password.reveal(), " secret ");

    for (std::string_view step : {"execute", "rollback", "complete"}) {
        SCOPED_TRACE(step);
        auto parsed = parse_request(with("accounts.transfer." + std::string(step),
                                         "\"transfer\":{\"transfer_id\":\"aat_x-1\",\"destination_email\":\"bo@example.com\","
                                         "\"password\":\"pw\"}"));
        ASSERT_TRUE(parsed) << parsed.error();
        const auto& t = std::get<TransferWithLogin>(*parsed);
        EXPECT_EQ(t.params.transfer_id, "aat_x-1");
        EXPECT_EQ(t.params.login, "bo@example.com");
        EXPECT_EQ(t.params.password.reveal(), "pw");
        const TransferStep expected = step == "execute"    ? TransferStep::execute
                                      : step == "rollback" ? TransferStep::rollback
                                                           : TransferStep::complete;
        EXPECT_EQ(t.step, expected);
    }

    auto local = parse_request(with("accounts.transfer.status", "\"transfer\":{}"));
    ASSERT_TRUE(local);
    EXPECT_FALSE(std::get<TransferStatus>(*local).params.transfer_id);
    EXPECT_FALSE(std::get<TransferStatus>(*local).params.credentials);
    auto remote = parse_request(with("accounts.transfer.status",
                                     "\"transfer\":{\"transfer_id\":\"aat_1\",\"remote\":true,\"destination_email\":"
                                     "\"bo@example.com\",\"password\":\"pw\"}"));
    ASSERT_TRUE(remote) << remote.error();
    const auto& s = std::get<TransferStatus>(*remote).params;
    EXPECT_EQ(s.transfer_id, "aat_1");
    ASSERT_TRUE(s.credentials);
    EXPECT_EQ(s.credentials->login, "bo@example.com");
    EXPECT_EQ(s.credentials->password.reveal(), "pw");
}

TEST(ControlRequest, EveryActionNameIsKnownExactlyOnce) {
    const auto& names = action_names();
    EXPECT_EQ(names.size(), 38u);
    std::set<std::string_view> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
    // The actions that take nothing are accepted bare.
    for (std::string_view name :
         {"kelda.status", "core.status", "reflex.status", "reflex.enable", "reflex.disable", "reflex.test",
          "ondova.runtimes", "ondova.agents.list", "ondova.agents.enable", "ondova.agents.disable",
          "ondova.pair.create", "ondova.pair.status", "memory.sensitive.list", "sessions.list", "sessions.read",
          "sessions.touch", "sessions.attach", "sessions.detach", "sessions.search", "sessions.sources",
          "sessions.reindex", "sessions.progress"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(unique.contains(name));
        auto parsed = parse_request(with(name));
        EXPECT_TRUE(parsed) << parsed.error();
    }
}

}  // namespace request_test
}  // namespace talix::local_control
