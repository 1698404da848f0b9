// Fuzzes what a phone's runtime-agent request carries before it is
// authenticated: the first byte picks the route path (one of the seven, the
// renewal's second path, or an unknown one), the rest is the body. The
// chain's checks refuse with a known status and code, and what they accept
// names a known route, carries a request id of 1 to 160 allowed bytes and
// the protocol its route accepts. The operations' readers then take the
// body: what they accept keeps their limits (identifiers by the same rule,
// at most 64 KB of non-blank text, no attachments, a wait of at most 25 s).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "runtime_agents/routes/handler.h"
#include "runtime_agents/routes/operations.h"

namespace {

using talix::fuzz::check;

constexpr std::string_view PATHS[] = {
    "/v1/continuity/runtime-agents/catalog",      "/v1/continuity/runtime-agents/connect",
    "/v1/continuity/runtime-agents/disconnect",   "/v1/continuity/runtime-agents/turns/submit",
    "/v1/continuity/runtime-agents/turns/events", "/v1/continuity/runtime-agents/turns/cancel",
    "/v1/continuity/runtime-agents/pairing/renew", "/v1/continuity/pairing/renew",
    "/v1/continuity/runtime-agents/turns",
};

bool wire_id_ok(std::string_view id) {
    if (id.empty() || id.size() > 160) return false;
    for (const char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == '_'))
            return false;
    return true;
}

void check_refusal(const talix::runtime_agents::ApiError& error) {
    check(error.status == 400 || error.status == 404 || error.status == 422, "refusals are 400, 404 or 422");
    check(error.code == "invalid_request" || error.code == "agent_not_found" ||
              error.code == "attachments_unsupported",
          "refusal codes are fixed words");
    check(!error.message.empty() && error.message.find('\n') == std::string::npos, "one-line refusal text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::runtime_agents::routes;
    if (size < 1) return 0;
    const std::string_view path = PATHS[data[0] % std::size(PATHS)];
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto checked = check_request(path, body);
    if (!checked) {
        check_refusal(checked.error());
        return 0;
    }
    check(checked->route != nullptr && match_route(path) == checked->route, "accepted requests name their route");
    check(checked->body.is_object(), "accepted bodies are objects");
    check(wire_id_ok(checked->request_id), "request ids keep the identifier rule");
    if (checked->route->route == Route::renew)
        check(!checked->protocol_id || *checked->protocol_id == PROTOCOL_ID ||
                  *checked->protocol_id == RENEWAL_PROTOCOL_ID,
              "renewal protocol is one of the two");
    else
        check(checked->protocol_id == PROTOCOL_ID, "route protocol is the runtime-agent one");

    const auto& value = checked->body;
    if (auto connect = read_connect(value)) {
        check(connect->runtime_id == "claude" || connect->runtime_id == "codex" || connect->runtime_id == "grok",
              "known runtimes only");
        check(wire_id_ok(connect->client_connection_id), "client connection ids keep the rule");
        check(!connect->display_name.empty() && talix::unicode::scalar_count(connect->display_name) <= 64,
              "display names of 1 to 64 characters");
    } else {
        check_refusal(connect.error());
    }
    if (auto submit = read_submit(value)) {
        check(wire_id_ok(submit->conversation_id) && wire_id_ok(submit->turn_id) && wire_id_ok(submit->message_id),
              "submitted identifiers keep the rule");
        check(submit->text.size() <= TURN_TEXT_LIMIT && !talix::unicode::is_blank(submit->text),
              "submitted text is bounded and not blank");
        const auto attachments = value.find("attachments");
        check(attachments == value.end() || !attachments->is_array() || attachments->empty(),
              "no attachments accepted");
    } else {
        check_refusal(submit.error());
    }
    if (auto events = read_events(value)) {
        check(wire_id_ok(events->turn_id), "polled turn ids keep the rule");
        check(events->after_sequence >= 0, "sequences are not negative");
        check(events->wait.count() >= 0 && events->wait <= LONG_POLL_LIMIT, "waits are at most 25 s");
    } else {
        check_refusal(events.error());
    }
    return 0;
}
