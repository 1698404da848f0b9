// The mapper of one running phone turn: the Claude Code stream parser and
// event mapper, or the Codex event mapper, fed each standard-output line; at
// the end of the output it gives the last events, the final text and the
// runtime error. Owned and used only by its turn's runner thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime_agents/codex/codex_mapper.h"
#include "runtime_agents/runner/claude_mapper.h"

namespace talix::velmarr {
class StreamParser;
}

namespace talix::runtime_agents::runner {

class TurnMapper {
public:
    TurnMapper(bool codex, std::string_view turn_id);
    ~TurnMapper();
    TurnMapper(TurnMapper&&) noexcept;
    TurnMapper& operator=(TurnMapper&&) noexcept;

    // One non-empty, trimmed standard-output line.
    [[nodiscard]] Events map_line(std::string_view line);
    // Once, after the output ended: acknowledgement closed, text flushed.
    [[nodiscard]] Events finish();
    // Redacted, without acknowledgement markers; none when blank.
    [[nodiscard]] std::optional<std::string> final_text() const;
    [[nodiscard]] std::optional<std::string> runtime_error() const;
    // The Codex thread id to resume (Codex turns only).
    [[nodiscard]] std::optional<std::string> codex_thread_id() const;
    // The native session the last line leaves to resume: the Codex thread id
    // reported so far, or the Claude Code session id the stream parser has
    // captured; none after a Claude Code background-task result line, which
    // belongs to another session and never reaches the parser.
    [[nodiscard]] std::optional<std::string> session_candidate() const;

private:
    bool m_codex;
    std::unique_ptr<velmarr::StreamParser> m_parser;  // Claude Code turns
    std::optional<std::string> m_claude_session;       // last id the parser reported
    bool m_last_line_task_result = false;
    ClaudeEventMapper m_claude;
    codex::CodexEventMapper m_codex_mapper;
};

}  // namespace talix::runtime_agents::runner
