#include "velmarr/backends/stream_parser.h"

#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/unicode.h"
#include "velmarr/backends/output.h"

namespace talix::velmarr {
namespace {

using json::Value;

constexpr std::size_t PROJECT_FILE_LIMIT = 2 * 1024 * 1024;

const Value* member(const Value& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Value& value, std::string_view name) {
    const Value* found = member(value, name);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The value at a path of member names, like a JSON pointer of object steps.
const Value* at_path(const Value& value, std::initializer_list<std::string_view> names) {
    const Value* current = &value;
    for (std::string_view name : names) {
        current = member(*current, name);
        if (current == nullptr) return nullptr;
    }
    return current;
}

std::optional<std::string> text_at(const Value& value, std::initializer_list<std::string_view> names) {
    const Value* found = at_path(value, names);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::string compact(const Value& value) {
    auto text = json::write_compact(value);
    return text ? std::move(*text) : std::string();
}

// Lines split at line feeds, a carriage return before a line feed dropped;
// a final line ending opens no further line and an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

Value tool_call(std::string call_id, std::string tool, std::string title, std::string_view status) {
    Value event = Value::object();
    event["kind"] = "tool_call";
    event["callId"] = std::move(call_id);
    event["tool"] = std::move(tool);
    event["title"] = std::move(title);
    event["status"] = status;
    return event;
}

Value assistant_text(std::string text, std::string message_id, bool streaming) {
    Value event = Value::object();
    event["kind"] = "assistant_text";
    event["text"] = std::move(text);
    event["messageId"] = std::move(message_id);
    event["streaming"] = streaming;
    return event;
}

Value command_event(std::string command, std::string output, Value exit_code) {
    Value event = Value::object();
    event["kind"] = "command";
    event["command"] = std::move(command);
    event["output"] = std::move(output);
    event["exitCode"] = std::move(exit_code);
    return event;
}

Value diff_event(std::string file, std::string unified, std::uint64_t additions, std::uint64_t deletions) {
    Value event = Value::object();
    event["kind"] = "diff";
    event["file"] = std::move(file);
    event["unified"] = std::move(unified);
    event["additions"] = additions;
    event["deletions"] = deletions;
    return event;
}

bool ascii_equals_ci(std::string_view a, std::string_view lower) {
    return a.size() == lower.size() && unicode::ascii_lower(a) == lower;
}

std::uint64_t count_marked(std::string_view unified, char mark) {
    const std::string triple(3, mark);
    std::uint64_t count = 0;
    for (std::string_view line : split_lines(unified)) {
        if (!line.empty() && line.front() == mark && !line.starts_with(triple)) ++count;
    }
    return count;
}

}  // namespace

StreamParser::StreamParser(RuntimeKind runtime, std::string fallback_message_id,
                           std::optional<std::string> project_dir)
    : m_runtime(runtime), m_fallback_message_id(std::move(fallback_message_id)), m_project_dir(std::move(project_dir)) {}

std::optional<ParsedLine> StreamParser::parse_line(std::string_view line) {
    if (m_runtime == RuntimeKind::GrokCli) return parse_grok(line);
    // Tools may repeat a member name; the later value stands, as in their
    // own readers.
    json::StrictOptions options;
    options.duplicate_keys = json::DuplicateKeys::last_wins;
    auto value = json::parse_strict(line, options);
    if (!value) return std::nullopt;
    return m_runtime == RuntimeKind::Codex ? parse_codex(*value) : parse_claude(*value);
}

std::optional<std::string> StreamParser::final_text() const {
    if (!m_captured_text || unicode::trim_whitespace(*m_captured_text).empty()) return std::nullopt;
    return m_captured_text;
}

// ------------------------------------------------------------------ Codex

std::optional<ParsedLine> StreamParser::parse_codex(const Value& value) {
    ParsedLine parsed;
    const Value* id = member(value, "thread_id");
    if (id == nullptr) id = member(value, "session_id");
    if (id != nullptr && id->is_string()) {
        parsed.native_session_id = id->get<std::string>();
    }
    const std::optional<std::string> type = text_member(value, "type");
    if (!type) return std::nullopt;
    if (!parsed.native_session_id && *type == "session_meta") parsed.native_session_id = text_at(value, {"payload", "id"});

    if (*type == "error" || *type == "turn.failed") {
        m_runtime_error = sanitize_output(compact(value), 2000);
    } else if (*type == "item.started" || *type == "item.completed") {
        const Value* item = member(value, "item");
        if (item == nullptr) return std::nullopt;
        codex_item(*item, *type == "item.completed", parsed.events);
    }
    return parsed;
}

void StreamParser::codex_item(const Value& item, bool completed, std::vector<Value>& events) {
    const std::string type = text_member(item, "type").value_or("activity");
    const std::optional<std::string> id = text_member(item, "id");

    if (type == "error") {
        const std::string message = text_member(item, "message").value_or("Codex runtime error");
        if (is_codex_startup_advisory(message)) return;
        Value event = tool_call(id.value_or("codex-error"), "runtime", "Codex runtime error", "error");
        event["output"] = sanitize_output(message, 8000);
        events.push_back(std::move(event));
        return;
    }
    if (type == "reasoning" && completed) {
        const Value* chosen = member(item, "text");
        if (chosen == nullptr) chosen = member(item, "summary");
        const std::string label = chosen != nullptr && chosen->is_string() ? chosen->get<std::string>()
                                                                            : "Reasoning through the change";
        Value event = Value::object();
        event["kind"] = "thinking";
        event["label"] = sanitize_output(label, 500);
        events.push_back(std::move(event));
        return;
    }
    if (type == "agent_message" && completed) {
        std::optional<std::string> text = text_member(item, "text");
        if (!text) return;
        m_captured_text = *text;
        events.push_back(assistant_text(std::move(*text), id.value_or("codex-message"), false));
        return;
    }
    if (type == "command_execution") {
        const Value* chosen = member(item, "aggregated_output");
        if (chosen == nullptr) chosen = member(item, "output");
        std::string output = chosen != nullptr && chosen->is_string() ? chosen->get<std::string>()
                             : completed                              ? std::string()
                                                                      : std::string("Running\u2026");
        Value exit_code = nullptr;
        if (completed) {
            if (const Value* code = member(item, "exit_code")) exit_code = *code;
        }
        events.push_back(command_event(text_member(item, "command").value_or("command"),
                                       sanitize_output(output, 12000), std::move(exit_code)));
        return;
    }
    if (type == "file_change" || type == "file_changes") {
        if (completed) {
            codex_diffs(item, events);
            events.push_back(tool_call(id.value_or("codex-file-change"), "edit", "Edited files", "done"));
        } else {
            codex_snapshots(item);
            events.push_back(tool_call(id.value_or("codex-file-change"), "edit", "Editing files", "running"));
        }
        return;
    }
    std::string title = type;
    for (char& c : title) {
        if (c == '_') c = ' ';
    }
    Value event = tool_call(id.value_or("codex-tool"), type, std::move(title), completed ? "done" : "running");
    event["output"] = completed ? Value(sanitize_output(compact(item), 8000)) : Value(nullptr);
    events.push_back(std::move(event));
}

void StreamParser::codex_snapshots(const Value& item) {
    const Value* changes = member(item, "changes");
    if (changes == nullptr || !changes->is_array()) return;
    for (const Value& change : *changes) {
        std::optional<std::string> path = text_member(change, "path");
        if (!path || m_file_snapshots.contains(*path)) continue;
        std::optional<std::string> text;
        if (m_project_dir) text = read_project_text(*m_project_dir, *path);
        m_file_snapshots.emplace(std::move(*path), std::move(text));
    }
}

void StreamParser::codex_diffs(const Value& item, std::vector<Value>& events) {
    const Value* changes = member(item, "changes");
    if (changes == nullptr || !changes->is_array()) return;
    for (const Value& change : *changes) {
        const std::string file = text_member(change, "path").value_or("changed file");
        const Value* given = member(change, "diff");
        if (given == nullptr) given = member(change, "unified_diff");
        std::string unified;
        if (given != nullptr && given->is_string()) {
            unified = given->get<std::string>();
        } else {
            if (!m_project_dir) continue;
            std::optional<std::string> previous;
            if (auto entry = m_file_snapshots.find(file); entry != m_file_snapshots.end()) {
                previous = std::move(entry->second);
                m_file_snapshots.erase(entry);
            }
            const std::string current = read_project_text(*m_project_dir, file).value_or("");
            if (previous && *previous == current) continue;
            unified = diff_for_file(previous.value_or(""), current);
        }
        const std::uint64_t additions = count_marked(unified, '+');
        const std::uint64_t deletions = count_marked(unified, '-');
        events.push_back(diff_event(file, sanitize_output(unified, 20000), additions, deletions));
    }
}

// ------------------------------------------------------------ Claude Code

std::string StreamParser::stream_message_id() const { return fmt::format("claude-stream-{}", m_text_block_seq); }

std::optional<ParsedLine> StreamParser::parse_claude(const Value& value) {
    ParsedLine parsed;
    parsed.native_session_id = text_member(value, "session_id");
    const std::optional<std::string> type = text_member(value, "type");
    if (!type) return std::nullopt;
    if (*type == "assistant") {
        const Value* message = member(value, "message");
        if (message == nullptr) return std::nullopt;
        claude_assistant(*message, parsed.events);
    } else if (*type == "user") {
        claude_tool_results(value, parsed.events);
    } else if (*type == "stream_event") {
        const Value* event = member(value, "event");
        if (event == nullptr) return std::nullopt;
        claude_stream_event(*event, parsed.events);
    } else if (*type == "result") {
        claude_result(value);
    }
    return parsed;
}

void StreamParser::claude_assistant(const Value& message, std::vector<Value>& events) {
    const std::string message_id = m_text_block_seq != 0 ? stream_message_id()
                                                          : text_member(message, "id").value_or(m_fallback_message_id);
    const Value* content = member(message, "content");
    if (content == nullptr || !content->is_array()) return;
    for (const Value& block : *content) {
        const std::optional<std::string> type = text_member(block, "type");
        if (type == "text") {
            std::optional<std::string> text = text_member(block, "text");
            if (!text) continue;
            m_captured_text = *text;
            // The streamed copy of this block was already sent as final.
            if (m_stream_text_final && *text == m_stream_text) continue;
            m_stream_text = *text;
            m_stream_text_final = true;
            events.push_back(assistant_text(std::move(*text), message_id, false));
        } else if (type == "tool_use") {
            const std::string call_id = text_member(block, "id").value_or("claude-tool");
            const std::string name = text_member(block, "name").value_or("tool");
            const Value* input = member(block, "input");
            const std::string detail = input != nullptr ? sanitize_output(compact(*input), 4000) : std::string();
            if (ascii_equals_ci(name, "bash")) {
                events.push_back(command_event(text_at(block, {"input", "command"}).value_or(detail),
                                               "Running\u2026", nullptr));
            } else if (ascii_equals_ci(name, "edit")) {
                const std::string old_text = text_at(block, {"input", "old_string"}).value_or("");
                const std::string new_text = text_at(block, {"input", "new_string"}).value_or("");
                const auto old_lines = split_lines(old_text);
                const auto new_lines = split_lines(new_text);
                std::string unified;
                for (std::string_view line : old_lines) {
                    if (!unified.empty()) unified += '\n';
                    unified += '-';
                    unified += line;
                }
                for (std::string_view line : new_lines) {
                    if (!unified.empty()) unified += '\n';
                    unified += '+';
                    unified += line;
                }
                events.push_back(diff_event(text_at(block, {"input", "file_path"}).value_or("changed file"),
                                            std::move(unified), new_lines.size(), old_lines.size()));
                Value event = tool_call(call_id, name, "Edit file", "running");
                event["detail"] = detail;
                events.push_back(std::move(event));
            } else {
                Value event = tool_call(call_id, name, fmt::format("{} tool", name), "running");
                event["detail"] = detail;
                events.push_back(std::move(event));
            }
        }
    }
}

void StreamParser::claude_tool_results(const Value& value, std::vector<Value>& events) {
    const Value* content = at_path(value, {"message", "content"});
    if (content == nullptr || !content->is_array()) return;
    for (const Value& element : *content) {
        if (text_member(element, "type") != "tool_result") continue;
        const Value* is_error = member(element, "is_error");
        const bool failed = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
        const Value* body = member(element, "content");
        const std::string output = body == nullptr       ? std::string()
                                   : body->is_string()    ? body->get<std::string>()
                                                          : compact(*body);
        Value event = tool_call(text_member(element, "tool_use_id").value_or("claude-tool"), "tool", "Tool result",
                                failed ? "error" : "done");
        event["output"] = sanitize_output(output, 12000);
        events.push_back(std::move(event));
    }
}

void StreamParser::claude_stream_event(const Value& event, std::vector<Value>& events) {
    const std::optional<std::string> type = text_member(event, "type");
    if (type == "content_block_start") {
        if (text_at(event, {"content_block", "type"}) != "text") return;
        if (m_text_block_seq != std::numeric_limits<std::uint64_t>::max()) ++m_text_block_seq;
        m_stream_text.clear();
        m_stream_text_final = false;
        const std::optional<std::string> text = text_at(event, {"content_block", "text"});
        if (!text || text->empty()) return;
        m_stream_text += *text;
        m_captured_text = m_stream_text;
        events.push_back(assistant_text(m_stream_text, stream_message_id(), true));
    } else if (type == "content_block_delta") {
        const std::optional<std::string> delta = text_at(event, {"delta", "text"});
        if (!delta) return;
        if (m_text_block_seq == 0) m_text_block_seq = 1;
        if (m_stream_text_final) return;
        m_stream_text += *delta;
        m_captured_text = m_stream_text;
        events.push_back(assistant_text(m_stream_text, stream_message_id(), true));
    } else if (type == "content_block_stop") {
        if (m_stream_text.empty() || m_stream_text_final) return;
        m_captured_text = m_stream_text;
        m_stream_text_final = true;
        events.push_back(assistant_text(m_stream_text, stream_message_id(), false));
    }
}

void StreamParser::claude_result(const Value& value) {
    const Value* is_error = member(value, "is_error");
    if (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) {
        const Value* errors = member(value, "errors");
        const std::string report =
            fmt::format("{} {} {}", text_member(value, "subtype").value_or("runtime_error"),
                        text_member(value, "result").value_or(""), errors != nullptr ? compact(*errors) : "");
        m_runtime_error = sanitize_output(report, 2000);
        return;
    }
    if (!m_captured_text) m_captured_text = text_member(value, "result");
}

// --------------------------------------------------------------- Grok CLI

std::optional<ParsedLine> StreamParser::parse_grok(std::string_view line) {
    if (unicode::trim_whitespace(line).empty()) return std::nullopt;
    if (!m_stream_text.empty()) m_stream_text += '\n';
    m_stream_text += line;
    m_captured_text = m_stream_text;
    ParsedLine parsed;
    parsed.events.push_back(assistant_text(m_stream_text, "grok-message", true));
    return parsed;
}

// ------------------------------------------------------------ file reads

std::string diff_for_file(std::string_view previous, std::string_view current) {
    const auto old_lines = split_lines(previous);
    const auto new_lines = split_lines(current);
    const std::size_t o = old_lines.size();
    const std::size_t n = new_lines.size();
    std::size_t p = 0;
    while (p < o && p < n && old_lines[p] == new_lines[p]) ++p;
    std::size_t s = 0;
    while (s < o - p && s < n - p && old_lines[o - 1 - s] == new_lines[n - 1 - s]) ++s;
    std::string out = fmt::format("@@ -{},{} +{},{} @@", p + 1, o - p - s, p + 1, n - p - s);
    for (std::size_t i = p; i < o - s; ++i) {
        out += "\n-";
        out += old_lines[i];
    }
    for (std::size_t i = p; i < n - s; ++i) {
        out += "\n+";
        out += new_lines[i];
    }
    return out;
}

std::optional<std::string> read_project_text(std::string_view project_dir, std::string_view file) {
    namespace fs = std::filesystem;
    std::error_code error;
    // Both sides resolved: a project folder reached through a link still
    // holds its files, and a link inside it cannot lead out.
    const fs::path root = fs::canonical(fs::path(project_dir), error);
    if (error) return std::nullopt;
    fs::path path(file);
    if (path.is_relative()) path = fs::path(project_dir) / path;
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const fs::path parent = fs::canonical(path.parent_path(), error);
    if (error) return std::nullopt;
    auto root_part = root.begin();
    auto parent_part = parent.begin();
    for (; root_part != root.end(); ++root_part, ++parent_part) {
        if (parent_part == parent.end() || *parent_part != *root_part) return std::nullopt;
    }
    // The file itself must not be a link either (opened without following).
    auto text = files::read_file_trusted(parent / name, PROJECT_FILE_LIMIT);
    if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

}  // namespace talix::velmarr
