// Codex tool items: one "tool" event per item line, identified by the item's
// id or by one synthesised id per item type.
#include <fmt/format.h>

#include "base/unicode.h"
#include "runtime_agents/codex/codex_mapper.h"
#include "runtime_agents/runner/notices.h"
#include "runtime_agents/runner/output_line.h"
#include "runtime_agents/runner/text.h"
#include "runtime_agents/runner/tool_input.h"

namespace talix::runtime_agents::codex {
namespace {

using runner::member;
using runner::text_or;

std::string underscores_to_blanks(std::string text) {
    for (char& c : text)
        if (c == '_') c = ' ';
    return text;
}

std::string item_title(std::string_view text) { return runner::one_line(text, runner::TITLE_LIMIT); }

const json::Value& member_or_null(const json::Value& value, std::string_view name) {
    static const json::Value null_value;
    const json::Value* m = member(value, name);
    return m != nullptr ? *m : null_value;
}

std::string lowered_status(const json::Value& item) { return unicode::ascii_lower(text_or(item, "status")); }

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string web_search_text(const json::Value& result) {
    std::vector<std::string> parts;
    for (const char* name : {"title", "snippet", "url"}) {
        std::string part(unicode::trim_whitespace(text_or(result, name)));
        if (!part.empty()) parts.push_back(std::move(part));
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ": ";
        out += parts[i];
    }
    return out;
}

std::string mcp_result_text(const json::Value& item) {
    const json::Value* result = member(item, "result");
    if (result == nullptr || result->is_null()) return {};
    std::vector<std::string> texts;
    if (const json::Value* content = member(*result, "content"); content != nullptr && content->is_array()) {
        for (const auto& entry : *content)
            if (auto text = runner::text_member(entry, "text")) texts.push_back(std::move(*text));
    }
    if (!texts.empty()) return join_lines(texts);
    if (const json::Value* structured = member(*result, "structured_content");
        structured != nullptr && !structured->is_null()) {
        return runner::compact_json(*structured);
    }
    return runner::compact_json(*result);
}

std::string subagent_label(std::string_view tool) {
    std::string label;
    if (tool.empty()) {
        label = "Subagent";
    } else if (tool == "spawn_agent") {
        label = "Start subagent";
    } else if (tool == "send_input") {
        label = "Message subagent";
    } else if (tool == "wait") {
        label = "Wait for subagent";
    } else if (tool == "close_agent") {
        label = "Close subagent";
    } else {
        label = std::string(tool);
    }
    return underscores_to_blanks(std::move(label));
}

}  // namespace

std::optional<json::Value> with_summary(std::optional<json::Value> input, std::string_view text) {
    if (!input) return std::nullopt;
    const std::string summary = runner::safe_commentary(runner::one_line(text, runner::NOTICE_LIMIT));
    if (!summary.empty() && input->is_object() && !input->contains("summary")) (*input)["summary"] = summary;
    return input;
}

std::string CodexEventMapper::call_id(const json::Value& item) {
    if (auto id = runner::text_member(item, "id"); id && !id->empty()) return std::move(*id);
    const json::Value* type = member(item, "type");
    const std::string key = (type != nullptr && type->is_string()) ? type->get<std::string>() : "item";
    if (const auto it = m_tool_ids.find(key); it != m_tool_ids.end()) return it->second;
    std::string id = fmt::format("codex.{}.{}", key, ++m_tool_counter);
    m_tool_ids.emplace(key, id);
    return id;
}

void CodexEventMapper::tool_item(const std::string& type, bool completed, const json::Value& item, Events& out) {
    m_tool_seen = true;
    const std::string id = call_id(item);
    const std::string status_word = lowered_status(item);
    std::string tool;
    std::string title;
    std::optional<json::Value> input;
    std::optional<std::string> subagent;
    std::optional<std::string> output;
    // The generic status of a finished item.
    std::string status = !completed ? "running" : status_word == "failed" ? "error" : status_word == "declined" ? "denied" : "done";

    if (type == "command_execution") {
        const std::string command = text_or(item, "command");
        tool = "command";
        title = item_title(command);
        if (title.empty()) title = "Command";
        input = runner::tool_input("Bash", json::Value{{"command", command}});
        if (completed) {
            const json::Value* aggregated = member(item, "aggregated_output");
            const json::Value* source = aggregated != nullptr ? aggregated : member(item, "output");
            output = (source != nullptr && source->is_string()) ? source->get<std::string>() : std::string();
            const json::Value* exit_code = member(item, "exit_code");
            const bool failed_exit = exit_code != nullptr && exit_code->is_number_integer() &&
                                     !(exit_code->is_number_unsigned() ? exit_code->get<std::uint64_t>() == 0
                                                                       : exit_code->get<std::int64_t>() == 0);
            if (status_word == "declined") {
                status = "denied";
            } else if (failed_exit || status_word == "failed") {
                status = "error";
            } else {
                status = "done";
            }
        }
    } else if (type == "file_change" || type == "file_changes") {
        tool = "file_change";
        std::vector<std::string> paths;
        std::vector<std::string> lines;
        const json::Value& changes = member_or_null(item, "changes");
        if (changes.is_array()) {
            for (const auto& change : changes) {
                const auto path = runner::text_member(change, "path");
                if (path) paths.push_back(*path);
                const std::string kind = text_or(change, "kind");
                const std::string shown = path ? *path : std::string("file");
                lines.push_back(kind.empty() ? shown : fmt::format("{} {}", kind, shown));
            }
        }
        if (paths.empty()) {
            title = "File change";
        } else if (paths.size() == 1) {
            title = item_title(paths[0]);
        } else {
            title = fmt::format("{} and {} more", item_title(paths[0]), paths.size() - 1);
        }
        input = with_summary(runner::tool_input("file_change", json::Value{{"changes", changes}}), title);
        if (completed) output = join_lines(lines);
    } else if (type == "web_search") {
        tool = "web_search";
        const std::string query = text_or(item, "query");
        title = item_title(query);
        if (unicode::is_blank(query) || title.empty()) title = "Web search";
        if (!unicode::is_blank(query)) {
            input = with_summary(runner::tool_input("web_search", json::Value{{"query", query}}), query);
        }
        if (completed) {
            std::vector<std::string> lines;
            const json::Value& action = member_or_null(item, "action");
            if (auto url = runner::text_member(action, "url")) {
                if (auto kind = runner::text_member(action, "type")) {
                    lines.push_back(fmt::format("{}: {}", underscores_to_blanks(*kind), *url));
                } else {
                    lines.push_back(*url);
                }
            }
            const json::Value& results = member_or_null(item, "results");
            if (results.is_array()) {
                for (const auto& result : results)
                    if (std::string line = web_search_text(result); !line.empty()) lines.push_back(std::move(line));
            }
            if (!lines.empty()) output = join_lines(lines);
        }
    } else if (type == "mcp_tool_call") {
        const std::string server = text_or(item, "server");
        const std::string name = text_or(item, "tool");
        tool = fmt::format("mcp__{}__{}", server, name);
        std::string raw_title = !server.empty() && !name.empty() ? fmt::format("{} ({})", name, server)
                                : !server.empty()                ? server
                                : !name.empty()                  ? name
                                                                 : std::string("MCP tool");
        title = item_title(raw_title);
        input = with_summary(runner::tool_input("mcp", member_or_null(item, "arguments")), title);
        if (completed) {
            const json::Value* error = runner::at_path(item, {"error", "message"});
            const bool has_error = error != nullptr && error->is_string();
            output = has_error ? error->get<std::string>() : mcp_result_text(item);
            if (status_word == "declined") {
                status = "denied";
            } else if (has_error || status_word == "failed") {
                status = "error";
            } else {
                status = "done";
            }
        }
    } else if (type == "collab_tool_call") {
        tool = "Agent";
        const std::string prompt = text_or(item, "prompt");
        const std::string collab_tool = text_or(item, "tool");
        std::string line = runner::one_line(prompt, runner::TITLE_LIMIT);
        if (line.empty()) line = "Subagent";
        const std::string label = subagent_label(collab_tool);
        title = item_title(unicode::is_blank(prompt) ? label : fmt::format("{}: {}", label, line));
        input = with_summary(runner::tool_input("Agent", json::Value{{"tool", collab_tool},
                                                                     {"prompt", prompt},
                                                                     {"receiverThreadIds",
                                                                      member_or_null(item, "receiver_thread_ids")}}),
                             line);
        subagent = line;
        if (completed) {
            if (const json::Value* states = member(item, "agents_states"); states != nullptr && !states->is_null()) {
                output = runner::compact_json(*states);
            }
        }
    } else if (type == "todo_list") {
        tool = "todo";
        title = "Update the to-do list";
        std::vector<std::string> lines;
        const json::Value& entries = member_or_null(item, "items");
        if (entries.is_array()) {
            for (const auto& entry : entries) {
                const json::Value* done = member(entry, "completed");
                const bool checked = done != nullptr && done->is_boolean() && done->get<bool>();
                lines.push_back(fmt::format("[{}] {}", checked ? "x" : " ", text_or(entry, "text")));
            }
        }
        if (!lines.empty()) output = join_lines(lines);
        status = completed ? "done" : "running";
    } else {
        tool = type;
        title = item_title(underscores_to_blanks(type));
        if (completed) {
            json::Value rest = item;
            if (rest.is_object()) {
                rest.erase("id");
                rest.erase("type");
            }
            output = runner::compact_json(rest);
        }
    }

    if (completed && status_word == "declined" && type != "todo_list") status = "denied";
    if (status == "error" && completed && output && is_approval_refusal(*output)) status = "denied";
    json::Value event = {{"type", "tool"}, {"callId", id}, {"tool", tool}, {"title", title}, {"status", status}};
    if (input) event["input"] = *input;
    if (subagent) event["subagent"] = *subagent;
    if (output) event["output"] = runner::sanitize(*output, runner::OUTPUT_LIMIT);
    out.push_back(std::move(event));
    if (status == "denied") approval(out);
}

}  // namespace talix::runtime_agents::codex
