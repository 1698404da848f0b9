// Tool batches for the approval, batch and view tests: a provider reply
// asking for tools, and the engine's account of each call, with an approval
// preview bound to the call's arguments where the call waits for the user.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "ruvek/tool_runtime/execution.h"
#include "ruvek/types/run_records.h"

namespace talix::ruvek::store::testing_support {

struct CallPlan {
    std::string id;
    std::string tool;
    const char* arguments = "{}";
    bool staged = false;  // blocked, waiting for an approval
};

inline types::ProviderChatResponse tool_reply(const std::vector<CallPlan>& plans,
                                              std::optional<std::string> content = std::nullopt) {
    types::ProviderChatResponse reply{.provider = "openai", .model = "gpt-test", .content = std::move(content),
                                      .tool_calls = {}, .response_id = std::string("resp-1"),
                                      .reported_model = std::nullopt,
                                      .usage = json::parse_strict(R"({"prompt_tokens":4})").value()};
    for (const CallPlan& p : plans) {
        reply.tool_calls.push_back({p.id, p.tool, json::parse_strict(p.arguments).value()});
    }
    return reply;
}

inline std::vector<types::RuvekToolExchangeRecord> exchange_records(const std::vector<CallPlan>& plans) {
    std::vector<types::RuvekToolExchangeRecord> out;
    for (const CallPlan& p : plans) {
        types::RuvekToolExchangeRecord r;
        r.call = {p.id, p.tool, json::parse_strict(p.arguments).value()};
        r.status = p.staged ? "blocked" : "completed";
        r.summary = p.staged ? "waiting for approval" : "ran " + p.tool;
        r.output = json::parse_strict(R"({"lines":2})").value();
        r.provider_result = p.staged ? json::parse_strict(R"({"status":"needs_approval"})").value()
                                     : json::parse_strict(R"({"ok":true})").value();
        r.proof = json::parse_strict(R"({"checked":true})").value();
        if (p.staged) {
            json::Value preview = json::Value::object();
            preview["argumentHash"] = tool_runtime::argument_hash(r.call.arguments);
            preview["tool"] = p.tool;
            r.approval_preview = std::move(preview);
        }
        out.push_back(std::move(r));
    }
    return out;
}

inline tool_runtime::RuvekToolExecution executed(const char* result = R"({"written":5})") {
    return {.summary = "wrote the file", .output = json::parse_strict(R"({"bytes":5})").value(),
            .provider_result = json::parse_strict(result).value(),
            .proof = json::parse_strict(R"({"sha":"abc"})").value()};
}

}  // namespace talix::ruvek::store::testing_support
