// Fuzz target: Velmarr's stream parser (velmarr/backends/stream_parser.h)
// over the output of one tool run. The first byte picks the dialect (Claude
// Code, Codex, Grok CLI); the rest is split into lines at line feeds and fed
// in order. Every event is an object whose "kind" is one of the five shapes
// with its members of the right types, a failure report stays within 2000
// characters, and the answer, when given, holds more than white space.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "velmarr/backends/stream_parser.h"

namespace {

using talix::fuzz::check;
using talix::json::Value;

bool text(const Value& event, const char* name) { return event.contains(name) && event[name].is_string(); }

void check_event(const Value& event) {
    check(event.is_object() && text(event, "kind"), "an event without a kind");
    const std::string& kind = event["kind"].get_ref<const std::string&>();
    if (kind == "assistant_text") {
        check(text(event, "text") && text(event, "messageId") && event["streaming"].is_boolean(),
              "a malformed assistant_text event");
    } else if (kind == "thinking") {
        check(text(event, "label"), "a thinking event without a label");
    } else if (kind == "tool_call") {
        check(text(event, "callId") && text(event, "tool") && text(event, "title") && text(event, "status"),
              "a malformed tool_call event");
        const std::string& status = event["status"].get_ref<const std::string&>();
        check(status == "running" || status == "done" || status == "error", "a tool_call with another status");
    } else if (kind == "command") {
        check(text(event, "command") && text(event, "output") && event.contains("exitCode"),
              "a malformed command event");
    } else if (kind == "diff") {
        check(text(event, "file") && text(event, "unified") && event["additions"].is_number_unsigned() &&
                  event["deletions"].is_number_unsigned(),
              "a malformed diff event");
    } else {
        check(false, "an event of an unknown kind");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    using talix::velmarr::RuntimeKind;
    const RuntimeKind kinds[] = {RuntimeKind::ClaudeCode, RuntimeKind::Codex, RuntimeKind::GrokCli};
    const RuntimeKind kind = kinds[data[0] % 3];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    talix::velmarr::StreamParser parser(kind, "fallback", std::nullopt);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        auto parsed = parser.parse_line(line);
        if (!parsed) continue;
        for (const Value& event : parsed->events) check_event(event);
        if (parser.runtime_error()) {
            check(talix::unicode::scalar_count(*parser.runtime_error()) <= 2000, "a failure report was not cut");
        }
    }
    if (auto answer = parser.final_text()) {
        check(!talix::unicode::trim_whitespace(*answer).empty(), "a blank answer was given");
    }
    return 0;
}
