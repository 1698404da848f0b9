// StreamParser: turns the standard output of one coding-agent tool run, line
// by line, into conversation events, the run's latest assistant text, the
// tool's last failure report and the tool's own session id. Three dialects:
// Codex JSON event lines, Claude Code stream-json lines (partial messages
// included) and Grok CLI plain text. One parser serves one run and belongs to
// the thread that reads that run's output; it takes no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "velmarr/backends/models.h"

namespace talix::velmarr {

// What one line gave: the tool's session id when the line reported one, and
// the line's conversation events in order (objects named by "kind", members
// in name order; the caller stamps seq, sessionId and at).
struct ParsedLine {
    std::optional<std::string> native_session_id;
    std::vector<json::Value> events;
};

class StreamParser {
public:
    // `fallback_message_id` names Claude Code assistant text whose message
    // has no id; `project_dir` is the local folder Codex file changes are
    // read against (none for runs without one).
    StreamParser(RuntimeKind runtime, std::string fallback_message_id, std::optional<std::string> project_dir);

    // One line of standard output without its line ending. None for a line
    // that is not JSON (Codex, Claude Code), has no string "type", or, for
    // Grok CLI, is blank.
    [[nodiscard]] std::optional<ParsedLine> parse_line(std::string_view line);

    // The latest assistant text when it holds a non-white-space character
    // (whole, not trimmed); else none. Both names give the same answer.
    [[nodiscard]] std::optional<std::string> final_text() const;
    [[nodiscard]] std::optional<std::string> captured_text() const { return final_text(); }

    // The sanitised report of the tool's most recent failure, if any.
    [[nodiscard]] const std::optional<std::string>& runtime_error() const { return m_runtime_error; }

private:
    std::optional<ParsedLine> parse_codex(const json::Value& value);
    std::optional<ParsedLine> parse_claude(const json::Value& value);
    std::optional<ParsedLine> parse_grok(std::string_view line);

    void codex_item(const json::Value& item, bool completed, std::vector<json::Value>& events);
    void codex_snapshots(const json::Value& item);
    void codex_diffs(const json::Value& item, std::vector<json::Value>& events);

    void claude_assistant(const json::Value& message, std::vector<json::Value>& events);
    void claude_tool_results(const json::Value& value, std::vector<json::Value>& events);
    void claude_stream_event(const json::Value& event, std::vector<json::Value>& events);
    void claude_result(const json::Value& value);
    std::string stream_message_id() const;

    RuntimeKind m_runtime;
    std::string m_fallback_message_id;
    std::optional<std::string> m_project_dir;
    std::string m_stream_text;
    std::optional<std::string> m_captured_text;
    std::optional<std::string> m_runtime_error;
    std::map<std::string, std::optional<std::string>> m_file_snapshots;
    std::uint64_t m_text_block_seq = 0;
    bool m_stream_text_final = false;
};

// One hunk without context lines: "@@ -p+1,o-p-s +p+1,n-p-s @@", then the
// removed lines with "-", then the added lines with "+", joined by line feeds.
[[nodiscard]] std::string diff_for_file(std::string_view previous, std::string_view current);

// The text of `file` (relative to `project_dir`, or absolute) when its parent
// folder lies inside the project folder (both with links resolved), it is a
// regular file of at most 2 MiB and its content is valid UTF-8; else none.
[[nodiscard]] std::optional<std::string> read_project_text(std::string_view project_dir, std::string_view file);

}  // namespace talix::velmarr
