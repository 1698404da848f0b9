#include "runtime_agents/runner/turn_mapper.h"

#include "base/unicode.h"
#include "runtime_agents/runner/output_line.h"
#include "runtime_agents/runner/redaction.h"
#include "runtime_agents/runner/text.h"
#include "velmarr/backends/stream_parser.h"

namespace talix::runtime_agents::runner {

TurnMapper::TurnMapper(bool codex, std::string_view turn_id) : m_codex(codex) {
    if (!codex) {
        m_parser = std::make_unique<velmarr::StreamParser>(velmarr::RuntimeKind::ClaudeCode, std::string(turn_id),
                                                           std::nullopt);
    }
}

TurnMapper::~TurnMapper() = default;
TurnMapper::TurnMapper(TurnMapper&&) noexcept = default;
TurnMapper& TurnMapper::operator=(TurnMapper&&) noexcept = default;

Events TurnMapper::map_line(std::string_view line) {
    if (m_codex) return m_codex_mapper.map_line(line);
    m_last_line_task_result = false;
    if (line.find("task-notification") != std::string_view::npos) {
        if (auto value = parse_output_line(line); value && is_task_notification_result(*value))
            m_last_line_task_result = true;
    }
    if (!m_last_line_task_result) {
        if (auto parsed = m_parser->parse_line(line); parsed && parsed->native_session_id)
            m_claude_session = std::move(parsed->native_session_id);
    }
    return m_claude.map_line(line);
}

Events TurnMapper::finish() {
    if (m_codex) {
        Events out = m_codex_mapper.close_ack();
        for (auto& event : m_codex_mapper.flush_text()) out.push_back(std::move(event));
        return out;
    }
    Events out = m_claude.close_ack_window();
    for (auto& event : m_claude.flush_text()) out.push_back(std::move(event));
    return out;
}

std::optional<std::string> TurnMapper::final_text() const {
    if (m_codex) return m_codex_mapper.final_text();
    if (const auto& last = m_claude.last_text(); last && !unicode::is_blank(*last)) return last;
    if (const auto& result = m_claude.result_text(); result && !unicode::is_blank(*result)) return result;
    if (auto captured = m_parser->captured_text(); captured && !unicode::is_blank(*captured)) {
        // The parser keeps the tool's text as written: clear it like every
        // other text before it leaves the turn.
        std::string text = remove_ack_markers(redact_secrets(strip_ack_final(*captured)));
        if (!unicode::is_blank(text)) return text;
    }
    return std::nullopt;
}

std::optional<std::string> TurnMapper::runtime_error() const {
    if (m_codex) {
        if (m_codex_mapper.failure()) return m_codex_mapper.failure();
        if (!m_codex_mapper.turn_completed()) return m_codex_mapper.error();
        return std::nullopt;
    }
    return m_parser->runtime_error();
}

std::optional<std::string> TurnMapper::session_candidate() const {
    if (m_codex) return m_codex_mapper.thread_id();
    if (m_last_line_task_result) return std::nullopt;
    return m_claude_session;
}

std::optional<std::string> TurnMapper::codex_thread_id() const {
    return m_codex ? m_codex_mapper.thread_id() : std::nullopt;
}

}  // namespace talix::runtime_agents::runner
