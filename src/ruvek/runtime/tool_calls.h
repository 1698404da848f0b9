// The run engine's account of one requested tool call: the exchange record
// with the optional terminal that stops a tool batch, the records of calls
// that did not complete or wait for approval, and which calls may run
// together as concurrent reads. Pure apart from the store reads named;
// records are plain values, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "ruvek/types/provider_chat.h"
#include "ruvek/types/records.h"
#include "ruvek/types/run_records.h"

namespace talix::ruvek::store {
class RuvekStore;
}

namespace talix::ruvek::runtime {

// Why a call stops its batch: "failed" for refusals and failures,
// "requires_action" for a call staged for approval, "cancelled" from the
// tool phase. The message is redacted.
struct ToolTerminal {
    std::string status;
    std::string code;
    std::string message;

    static ToolTerminal make(std::string_view status, std::string_view code, std::string_view message);
    friend bool operator==(const ToolTerminal&, const ToolTerminal&) = default;
};

struct ToolOutcome {
    types::RuvekToolExchangeRecord exchange;
    std::optional<ToolTerminal> terminal;
};

// The record of a call that did not complete: summary "Ruvek tool call did
// not complete", the redacted message as error, output and provider result
// {ok: false, code, error}, receipt {toolId, phase, iteration, code, error}.
types::RuvekToolExchangeRecord stopped_exchange(const types::ProviderToolCall& call, std::string_view status,
                                                std::string_view code, std::string_view message,
                                                std::int64_t iteration);
// stopped_exchange with a terminal of `terminal_status`, the code and message.
ToolOutcome stopped_tool(const types::ProviderToolCall& call, std::string_view status, std::string_view code,
                         std::string_view message, std::int64_t iteration, std::string_view terminal_status);
// A call staged for the user's approval with its preview; the terminal is
// "requires_action".
ToolOutcome approval_staged_tool(const types::ProviderToolCall& call, const types::RuvekToolSpec& spec,
                                 json::Value preview, std::int64_t iteration);

// An object gets "phase" and "iteration" set to the iteration; any other
// value is returned unchanged.
json::Value merge_phase(json::Value value, std::int64_t iteration);

// "<tool name>:<compact JSON of the arguments>".
std::string effect_key(std::string_view tool_name, const json::Value& arguments);

// A low-risk built-in entry without approval whose capability reads files,
// lists folders or reads memory.
bool tool_is_concurrent_read(const types::RuvekToolSpec& spec);
// Registered, enabled, a concurrent read, arguments matching its schema and
// permitted without asking. Any failure makes the call ineligible.
bool concurrent_call_eligible(store::RuvekStore& store, const types::ProviderToolCall& call);

}  // namespace talix::ruvek::runtime
