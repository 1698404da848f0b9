#include "runtime_agents/runner/claude_mapper.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "runtime_agents/runner/notices.h"
#include "runtime_agents/runner/output_line.h"
#include "runtime_agents/runner/redaction.h"
#include "runtime_agents/runner/text.h"
#include "runtime_agents/runner/tool_input.h"

namespace talix::runtime_agents::runner {
namespace {

constexpr std::string_view GATE_FALLBACK = "I completed the requested work.";

json::Value commentary(std::string text, std::string_view source) {
    return {{"type", "commentary"}, {"text", std::move(text)}, {"source", std::string(source)}};
}

bool is_true(const json::Value& value, std::string_view name) {
    const json::Value* m = member(value, name);
    return m != nullptr && m->is_boolean() && m->get<bool>();
}

const json::Value& content_of(const json::Value& line) {
    static const json::Value empty = json::Value::array();
    const json::Value* content = at_path(line, {"message", "content"});
    return (content != nullptr && content->is_array()) ? *content : empty;
}

const json::Value& input_of(const json::Value& item) {
    static const json::Value null_value;
    const json::Value* input = member(item, "input");
    return input != nullptr ? *input : null_value;
}

bool has_marker(std::string_view text) {
    return text.find("<ondova_ack") != std::string_view::npos || text.find("</ondova_ack") != std::string_view::npos;
}

// Trailing colons and spaces removed (a task line without its description).
std::string without_trailing_colons(std::string text) {
    while (!text.empty() && (text.back() == ':' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string trimmed_text(const json::Value& value, std::string_view name) {
    return std::string(unicode::trim_whitespace(text_or(value, name)));
}

const std::vector<std::pair<std::string_view, std::string_view>>& task_fields() {
    static const std::vector<std::pair<std::string_view, std::string_view>> fields{
        {"task_id", "taskId"},           {"tool_use_id", "toolUseId"}, {"status", "status"},
        {"subagent_type", "subagentType"}, {"task_type", "taskType"},  {"last_tool_name", "lastToolName"}};
    return fields;
}

std::string api_retry_text(const json::Value& line) {
    std::string text = "API retry";
    const auto attempt = count_member(line, "attempt");
    const auto maximum = count_member(line, "max_retries");
    if (attempt && maximum) {
        text += fmt::format(" {} of {}", *attempt, *maximum);
    } else if (attempt) {
        text += fmt::format(" {}", *attempt);
    }
    if (const auto delay = count_member(line, "retry_delay_ms")) {
        text += fmt::format(" in {:.1f}s", static_cast<double>(*delay) / 1000.0);
    }
    const auto status = count_member(line, "error_status");
    const std::string error = text_or(line, "error");
    if (status && !error.empty()) {
        text += fmt::format(" ({} {})", *status, error);
    } else if (status) {
        text += fmt::format(" ({})", *status);
    } else if (!error.empty()) {
        text += fmt::format(" ({})", error);
    }
    return text;
}

std::pair<std::string, json::Value> compaction(const json::Value& line) {
    static const json::Value none = json::Value::object();
    const json::Value* meta = member(line, "compact_metadata");
    if (meta == nullptr) meta = member(line, "compactMetadata");
    const json::Value& metadata = meta != nullptr ? *meta : none;
    const std::string trigger = text_or(metadata, "trigger");
    std::optional<std::uint64_t> tokens =
        member(metadata, "pre_tokens") != nullptr ? count_member(metadata, "pre_tokens") : count_member(metadata, "preTokens");
    std::string text;
    if (tokens) {
        text = trigger.empty() ? fmt::format("Context compacted ({} tokens before)", *tokens)
                               : fmt::format("Context compacted ({}, {} tokens before)", trigger, *tokens);
    } else {
        text = trigger.empty() ? "Context compacted" : fmt::format("Context compacted ({})", trigger);
    }
    return {text, pick(metadata, {{"trigger", "trigger"}, {"pre_tokens", "preTokens"}, {"preTokens", "preTokens"}})};
}

}  // namespace

std::string tool_result_text(const json::Value& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return {};
    std::string out;
    bool first = true;
    for (const auto& element : content) {
        if (text_or(element, "type") != "text") continue;
        if (!first) out += '\n';
        first = false;
        out += text_or(element, "text");
    }
    return out;
}

Events ClaudeEventMapper::map_line(std::string_view line) {
    Events out;
    const auto value = parse_output_line(line);
    if (!value || !value->is_object()) return out;
    std::optional<std::string> parent = text_member(*value, "parent_tool_use_id");
    if (parent && parent->empty()) parent.reset();
    const std::string type = text_or(*value, "type");
    if (type == "user") {
        tool_results(*value, parent, out);
    } else if (type == "system") {
        system(*value, out);
    } else if (type == "result") {
        result(*value, out);
    } else if (type == "assistant") {
        if (parent) {
            subagent_assistant(*value, *parent, out);
        } else {
            assistant(*value, out);
        }
    } else if (type == "stream_event") {
        if (const json::Value* event = member(*value, "event"); !parent && event != nullptr) consume_stream(*event, out);
    }
    return out;
}

Events ClaudeEventMapper::close_ack_window() {
    Events out;
    close_window(out);
    return out;
}

Events ClaudeEventMapper::flush_text() {
    Events out;
    flush_pending_text(out);
    return out;
}

void ClaudeEventMapper::system(const json::Value& line, Events& out) {
    const std::string subtype = text_or(line, "subtype");
    if (subtype == "init") {
        if (m_init_seen) return;
        m_init_seen = true;
        const std::string model = trimmed_text(line, "model");
        out.push_back(notice("connected", model.empty() ? "Connected to Claude Code" : "Connected to Claude Code \u00b7 " + model,
                             pick(line, {{"model", "model"},
                                         {"claude_code_version", "claudeCodeVersion"},
                                         {"permissionMode", "permissionMode"}})));
    } else if (subtype == "api_retry") {
        out.push_back(notice("api_retry", api_retry_text(line),
                             pick(line, {{"attempt", "attempt"},
                                         {"max_retries", "maxRetries"},
                                         {"retry_delay_ms", "retryDelayMs"},
                                         {"error_status", "errorStatus"},
                                         {"error", "error"}})));
    } else if (subtype == "task_started") {
        out.push_back(notice("task", without_trailing_colons("Task started: " + trimmed_text(line, "description")),
                             pick(line, task_fields())));
    } else if (subtype == "task_progress") {
        std::string text = "Task progress: " + trimmed_text(line, "description");
        if (const std::string tool = trimmed_text(line, "last_tool_name"); !tool.empty()) text += " \u00b7 " + tool;
        out.push_back(notice("task", without_trailing_colons(std::move(text)), pick(line, task_fields())));
    } else if (subtype == "task_notification") {
        std::string status = trimmed_text(line, "status");
        if (status.empty()) status = "update";
        out.push_back(notice("task", without_trailing_colons("Task " + status + ": " + trimmed_text(line, "summary")),
                             pick(line, task_fields())));
    } else if (subtype == "compact_boundary") {
        auto [text, detail] = compaction(line);
        out.push_back(notice("context_compacted", text, detail));
    }
}

void ClaudeEventMapper::assistant(const json::Value& line, Events& out) {
    const json::Value* id = at_path(line, {"message", "id"});
    const std::string message_id = (id != nullptr && id->is_string()) ? id->get<std::string>() : std::string();
    for (const auto& item : content_of(line)) {
        const std::string type = text_or(item, "type");
        if (type == "thinking") {
            thinking(text_or(item, "thinking"), out);
        } else if (type == "tool_use") {
            if (!m_ack_message_id) close_window(out);
            flush_commentary(out);
            const std::string call = text_or(item, "id", "tool");
            register_tool(call, text_or(item, "name", "tool"), input_of(item), std::nullopt);
            tool_event(call, "running", std::nullopt, out);
        } else if (type == "text") {
            const std::string block = assistant_text(message_id, text_or(item, "text"), out);
            if (unicode::is_blank(block)) continue;
            flush_pending_text(out);
            m_pending_text = std::string(unicode::trim_whitespace(block));
        }
    }
}

void ClaudeEventMapper::subagent_assistant(const json::Value& line, const std::string& parent, Events& out) {
    for (const auto& item : content_of(line)) {
        const std::string type = text_or(item, "type");
        if (type == "text") {
            const std::string text = text_or(item, "text");
            if (unicode::is_blank(text)) continue;
            const std::string call = fmt::format("{}.message.{}", parent, ++m_subagent_message_count);
            m_tools[call] = ToolInfo{"Subagent", one_line(text, TITLE_LIMIT), parent, std::nullopt, std::nullopt};
            tool_event(call, "done", text, out);
        } else if (type == "tool_use") {
            const std::string call = text_or(item, "id", "tool");
            register_tool(call, text_or(item, "name", "tool"), input_of(item), parent);
            tool_event(call, "running", std::nullopt, out);
        }
    }
}

void ClaudeEventMapper::tool_results(const json::Value& line, const std::optional<std::string>& parent, Events& out) {
    for (const auto& item : content_of(line)) {
        if (text_or(item, "type") != "tool_result") continue;
        const std::string call = text_or(item, "tool_use_id", "tool");
        if (parent && !m_tools.contains(call)) {
            m_tools[call] = ToolInfo{"tool", "Tool", parent, std::nullopt, std::nullopt};
        }
        const json::Value* content = member(item, "content");
        const std::string output = content != nullptr ? tool_result_text(*content) : std::string();
        std::string_view status = "done";
        if (is_true(item, "is_error")) {
            if (is_permission_denial(output)) {
                status = "denied";
                m_denied_calls.insert(call);
            } else {
                status = "error";
            }
        }
        tool_event(call, status, output, out);
    }
}

void ClaudeEventMapper::result(const json::Value& line, Events& out) {
    if (is_task_notification_result(line)) {
        out.push_back(notice("task", "Background task notification"));
        return;
    }
    close_window(out);
    if (!is_true(line, "is_error")) {
        // Stored redacted and without markers: it may become the final text.
        if (auto text = text_member(line, "result")) {
            m_result_text = remove_ack_markers(redact_secrets(strip_ack_final(*text)));
        } else {
            m_result_text.reset();
        }
        checkpoint_gate(line, out);
    }
    flush_pending_text(out);
    const json::Value* denials = member(line, "permission_denials");
    if (denials == nullptr || !denials->is_array()) return;
    for (const auto& denial : *denials) {
        const auto call = text_member(denial, "tool_use_id");
        if (!call || !m_denied_calls.insert(*call).second) continue;
        if (!m_tools.contains(*call)) {
            const json::Value* input = member(denial, "tool_input");
            register_tool(*call, text_or(denial, "tool_name", "tool"), input != nullptr ? *input : json::Value(),
                          std::nullopt);
        }
        tool_event(*call, "denied", std::nullopt, out);
    }
}

void ClaudeEventMapper::consume_stream(const json::Value& event, Events& out) {
    const std::string type = text_or(event, "type");
    if (type == "message_start") {
        const json::Value* id = at_path(event, {"message", "id"});
        m_stream_message_id = (id != nullptr && id->is_string()) ? id->get<std::string>() : std::string();
        return;
    }
    if (!m_ack_open) return;
    const json::Value* index = member(event, "index");
    const json::Value index_value = index != nullptr ? *index : json::Value();
    const bool matches = m_ack_message_id && *m_ack_message_id == m_stream_message_id &&
                         m_ack_block_index.value_or(json::Value()) == index_value;
    if (type == "content_block_start") {
        const json::Value* block_type = at_path(event, {"content_block", "type"});
        const std::string kind = (block_type != nullptr && block_type->is_string()) ? block_type->get<std::string>() : "";
        if (kind == "text" && !m_ack_message_id) {
            m_ack_message_id = m_stream_message_id;
            m_ack_block_index = index_value;
            const json::Value* text = at_path(event, {"content_block", "text"});
            const std::string start = (text != nullptr && text->is_string()) ? text->get<std::string>() : "";
            m_ack_buffer = std::string(unicode::first_scalars(start, ACK_BUFFER_LIMIT));
            if (!m_ack_buffer.empty()) resolve_ack(m_ack_buffer, false, out);
        } else if (kind.ends_with("tool_use") && !m_ack_message_id) {
            close_window(out);
        }
    } else if (type == "content_block_delta" && matches) {
        const json::Value* delta_type = at_path(event, {"delta", "type"});
        if (delta_type == nullptr || !delta_type->is_string() || delta_type->get_ref<const std::string&>() != "text_delta") {
            return;
        }
        const json::Value* delta = at_path(event, {"delta", "text"});
        const std::string piece = (delta != nullptr && delta->is_string()) ? delta->get<std::string>() : "";
        m_ack_buffer += unicode::first_scalars(piece, ACK_BUFFER_LIMIT);
        m_ack_buffer = std::string(unicode::first_scalars(m_ack_buffer, ACK_BUFFER_LIMIT));
        resolve_ack(m_ack_buffer, false, out);
    } else if (type == "content_block_stop" && matches) {
        resolve_ack(m_ack_buffer, true, out);
    }
}

std::string ClaudeEventMapper::assistant_text(const std::string& message_id, const std::string& block, Events& out) {
    if (!m_seen_messages.insert(message_id).second) return block;
    if (m_ack_message_id && !m_ack_message_id->empty() && *m_ack_message_id != message_id) return block;
    if (m_ack_open) {
        if (!m_ack_message_id) m_ack_message_id = message_id;
        resolve_ack(block, true, out);
    }
    AckPrefix ack = parse_ack_prefix(block);
    if (ack.kind == AckPrefix::Kind::Found && m_ack_found) return ack.rest;
    return block;
}

void ClaudeEventMapper::resolve_ack(const std::string& text, bool forced, Events& out) {
    AckPrefix ack = parse_ack_prefix(text);
    if (ack.kind == AckPrefix::Kind::Pending && !forced) return;
    m_ack_open = false;
    if (ack.kind == AckPrefix::Kind::Found) {
        m_ack_found = true;
        if (std::string line = safe_commentary(ack.sentence); !line.empty()) {
            m_ack_shown = true;
            m_ack_commentary = line;
            json::Value event = commentary(std::move(line), "text");
            event["ack"] = true;
            out.push_back(std::move(event));
        }
    }
    close_window(out);
}

void ClaudeEventMapper::close_window(Events& out) {
    m_ack_open = false;
    for (auto& held : m_held_thinking) {
        m_commentary_shown = true;
        out.push_back(commentary(std::move(held), "thinking"));
    }
    m_held_thinking.clear();
}

void ClaudeEventMapper::flush_commentary(Events& out) {
    if (!m_pending_text) return;
    std::string block = std::move(*m_pending_text);
    m_pending_text.reset();
    if (has_marker(block)) return;
    m_commentary_shown = true;
    out.push_back(commentary(redact_secrets(block), "text"));
}

void ClaudeEventMapper::flush_pending_text(Events& out) {
    if (!m_pending_text) return;
    std::string block = std::move(*m_pending_text);
    m_pending_text.reset();
    std::string text = remove_ack_markers(redact_secrets(strip_turn_header(strip_ack_final(block))));
    m_last_text = text;
    out.push_back({{"type", "text"}, {"text", std::move(text)}});
}

void ClaudeEventMapper::thinking(std::string_view text, Events& out) {
    std::string line = remove_ack_markers(thinking_commentary(text));
    if (unicode::is_blank(line)) return;
    flush_commentary(out);
    if (m_ack_open) {
        m_held_thinking.push_back(std::move(line));
        return;
    }
    m_commentary_shown = true;
    out.push_back(commentary(std::move(line), "thinking"));
}

void ClaudeEventMapper::checkpoint_gate(const json::Value& line, Events& out) {
    if (!m_tool_seen || (m_ack_shown && m_commentary_shown)) return;
    const std::string source = m_pending_text ? *m_pending_text : text_or(line, "result");
    const std::string settled = strip_ack_final(source);
    if (unicode::is_blank(settled)) return;
    const std::string first = safe_commentary(first_sentence(settled));
    if (m_ack_commentary && (*m_ack_commentary == safe_commentary(settled) || *m_ack_commentary == first)) return;
    std::string text = remove_ack_markers(first);
    if (unicode::is_blank(text)) text = GATE_FALLBACK;
    m_commentary_shown = true;
    out.push_back(commentary(std::move(text), "checkpoint_gate"));
}

void ClaudeEventMapper::register_tool(const std::string& id, const std::string& name, const json::Value& input,
                                      const std::optional<std::string>& parent) {
    ToolInfo info;
    info.name = name;
    info.parent_call_id = parent;
    if (name == "Agent" || name == "Task") {
        std::string label = one_line(text_or(input, "description"), TITLE_LIMIT);
        if (label.empty()) label = one_line(text_or(input, "subagent_type"), TITLE_LIMIT);
        info.subagent_label = label.empty() ? std::string("Subagent") : label;
    }
    std::optional<std::string> source;
    if (name == "TodoWrite") {
        source = "Update the to-do list";
    } else if (name == "Bash") {
        source = text_member(input, "command");
    } else if (name == "Read" || name == "Edit" || name == "Write" || name == "MultiEdit") {
        source = text_member(input, "file_path");
    } else if (name == "Grep" || name == "Glob") {
        source = text_member(input, "pattern");
    } else if (name == "Task" || name == "Agent") {
        source = text_member(input, "description");
    } else if (name == "WebFetch") {
        source = text_member(input, "url");
    } else if (name == "WebSearch") {
        source = text_member(input, "query");
    } else if (name == "NotebookEdit") {
        source = text_member(input, "notebook_path");
    } else {
        for (const char* candidate : {"description", "command", "file_path"}) {
            if ((source = text_member(input, candidate))) break;
        }
    }
    info.title = source ? one_line(*source, TITLE_LIMIT) : std::string();
    if (info.title.empty()) info.title = one_line(name, TITLE_LIMIT);
    if (info.title.empty()) info.title = "tool";
    info.input = tool_input(name, input);
    m_tools[id] = std::move(info);
}

void ClaudeEventMapper::tool_event(const std::string& id, std::string_view status,
                                   const std::optional<std::string>& output, Events& out) {
    m_tool_seen = true;
    static const ToolInfo unseen{"tool", "Tool", std::nullopt, std::nullopt, std::nullopt};
    const auto it = m_tools.find(id);
    const ToolInfo& info = it != m_tools.end() ? it->second : unseen;
    json::Value event = {{"type", "tool"}, {"callId", id}, {"tool", info.name}, {"title", info.title},
                         {"status", std::string(status)}};
    if (info.input) event["input"] = *info.input;
    if (info.parent_call_id) {
        event["parentToolUseId"] = *info.parent_call_id;
        const auto parent = m_tools.find(*info.parent_call_id);
        event["subagent"] = (parent != m_tools.end() && parent->second.subagent_label) ? *parent->second.subagent_label
                                                                                     : std::string("Subagent");
    }
    if (output) event["output"] = sanitize(*output, OUTPUT_LIMIT);
    out.push_back(std::move(event));
}

}  // namespace talix::runtime_agents::runner
