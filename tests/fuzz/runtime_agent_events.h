// Shared by the two turn-line fuzz targets: feeds the lines of one input to
// a turn mapper, finishes it, and checks every event against its bounds.
#pragma once

#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "runtime_agents/runner/text.h"
#include "runtime_agents/runner/tool_input.h"
#include "runtime_agents/runner/turn_mapper.h"

namespace talix::fuzz {

inline std::size_t chars(const json::Value& value) {
    return value.is_string() ? unicode::scalar_count(value.get_ref<const std::string&>()) : 0;
}

inline bool has_ack_marker(std::string_view text) { return text.find("<ondova_ack") != std::string_view::npos; }

inline void check_event(const json::Value& event) {
    namespace r = talix::runtime_agents::runner;
    check(event.is_object() && event.contains("type") && event["type"].is_string(), "an event without a type");
    const std::string& type = event["type"].get_ref<const std::string&>();
    if (type == "text" || type == "commentary") {
        check(event["text"].is_string(), "a text event without text");
        check(!has_ack_marker(event["text"].get_ref<const std::string&>()), "an acknowledgement marker in a text");
    }
    if (type == "text") {
        // Reply text is passed on as the agent wrote it (redacted): no bound.
    } else if (type == "commentary") {
        const std::string source = event.value("source", "");
        check(source == "text" || source == "thinking" || source == "checkpoint_gate", "an unknown commentary source");
        if (source == "thinking") check(chars(event["text"]) <= r::THINKING_LIMIT, "thinking over its bound");
        if (source == "checkpoint_gate" || event.value("ack", false))
            check(chars(event["text"]) <= r::COMMENTARY_LIMIT, "commentary over its bound");
    } else if (type == "notice") {
        check(chars(event["text"]) <= r::NOTICE_LIMIT, "notice text over its bound");
        if (event.contains("detail")) {
            check(event["detail"].is_object() && !event["detail"].empty(), "an empty notice detail");
            for (const auto& [key, member] : event["detail"].items())
                check(chars(member) <= r::NOTICE_LIMIT, "notice detail over its bound");
        }
    } else if (type == "tool") {
        for (const char* member : {"callId", "tool", "title", "status"})
            check(event.contains(member) && event[member].is_string(), "a tool event member missing");
        check(chars(event["title"]) <= r::TITLE_LIMIT, "tool title over its bound");
        if (event.contains("output")) check(chars(event["output"]) <= r::OUTPUT_LIMIT, "tool output over its bound");
        if (event.contains("input")) {
            check(chars(event["input"]["detail"]) <= r::TOOL_DETAIL_LIMIT, "tool input detail over its bound");
            if (event["input"].contains("summary"))
                check(chars(event["input"]["summary"]) <= r::COMMENTARY_LIMIT, "tool summary over its bound");
        }
        const std::string& status = event["status"].get_ref<const std::string&>();
        check(status == "running" || status == "done" || status == "error" || status == "denied", "an unknown status");
    } else {
        check(false, "an unknown event type");
    }
}

inline void run_turn_lines(bool codex, std::string_view input) {
    talix::runtime_agents::runner::TurnMapper mapper(codex, "turn-fuzz");
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t end = input.find('\n', start);
        const std::string_view raw = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::string_view line = unicode::trim_ascii_whitespace(raw);
        if (!line.empty())
            for (const auto& event : mapper.map_line(line)) check_event(event);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    for (const auto& event : mapper.finish()) check_event(event);
    if (const auto final_text = mapper.final_text()) {
        check(!has_ack_marker(*final_text), "an acknowledgement marker in the final text");
        check(!unicode::is_blank(*final_text), "a blank final text");
    }
    if (const auto error = mapper.runtime_error()) check(unicode::scalar_count(*error) <= 2000, "a runtime error over its bound");
}

}  // namespace talix::fuzz
