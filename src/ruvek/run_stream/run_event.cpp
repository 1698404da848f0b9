#include "ruvek/run_stream/run_event.h"

#include <exception>
#include <type_traits>

namespace talix::ruvek::run_stream {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view run_event_type(const RuvekRunEvent& event) {
    return std::visit(Overloaded{
                          [](const RunStarted&) { return std::string_view("run_started"); },
                          [](const IterationStarted&) { return std::string_view("iteration_started"); },
                          [](const TokenDelta&) { return std::string_view("token"); },
                          [](const AssistantDraft&) { return std::string_view("assistant_draft"); },
                          [](const ToolCallRequested&) { return std::string_view("tool_call"); },
                          [](const ToolResult&) { return std::string_view("tool_result"); },
                          [](const ApprovalPending&) { return std::string_view("approval_pending"); },
                          [](const StatusPhase&) { return std::string_view("status"); },
                          [](const RunFinished&) { return std::string_view("run_finished"); },
                          [](const RunError&) { return std::string_view("run_error"); },
                      },
                      event.body);
}

json::Ordered run_event_json(const RuvekRunEvent& event) {
    json::Ordered out = json::Ordered::object();
    out["type"] = std::string(run_event_type(event));
    out["runId"] = event.run_id;
    std::visit(Overloaded{
                   [](const RunStarted&) {},
                   [&](const IterationStarted& e) { out["n"] = e.n; },
                   [&](const TokenDelta& e) { out["delta"] = e.delta; },
                   [&](const AssistantDraft& e) { out["text"] = e.text; },
                   [&](const ToolCallRequested& e) {
                       out["name"] = e.name;
                       out["argsPreview"] = e.args_preview;
                   },
                   [&](const ToolResult& e) { out["receiptPreview"] = e.receipt_preview; },
                   [&](const ApprovalPending& e) { out["approvalId"] = e.approval_id; },
                   [&](const StatusPhase& e) { out["phase"] = e.phase; },
                   [&](const RunFinished& e) { out["outcome"] = e.outcome; },
                   [&](const RunError& e) { out["message"] = e.message; },
               },
               event.body);
    return out;
}

void TauriRuvekRunEventSink::emit(const RuvekRunEvent& event) {
    if (!m_app) return;
    // Delivery problems of the shell are the interface's loss, never the run's.
    try {
        m_app->emit(RUN_EVENT_NAME, run_event_json(event));
    } catch (const std::exception&) {
    }
}

void TokenEventCoalescer::push(std::string_view delta, Clock::time_point now) {
    if (delta.empty()) return;
    m_buffer.append(delta);
    // The first text goes out at once: the user sees the answer begin as
    // soon as the provider sends it, and only what follows is gathered.
    if (!m_flushed || now - m_last_flush >= INTERVAL) flush(now);
}

void TokenEventCoalescer::flush(Clock::time_point now) {
    if (m_buffer.empty()) return;
    if (m_sink) {
        RuvekRunEvent event{std::string(m_run_id), TokenDelta{std::move(m_buffer)}};
        m_buffer.clear();
        m_sink->emit(event);
    } else {
        m_buffer.clear();
    }
    m_flushed = true;
    m_last_flush = now;
}

}  // namespace talix::ruvek::run_stream
