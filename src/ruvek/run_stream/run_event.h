// The events a running Ruvek run sends to the interface on "ruvek://run",
// their compact JSON form, the sink they go through and the coalescing of
// streamed answer text. Events are fire-and-forget: nothing is stored or
// retried. Records are plain values; a sink may be called from any thread,
// a coalescer belongs to the one provider call that owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "dispatcher/app_handle.h"

namespace talix::ruvek::run_stream {

inline constexpr std::string_view RUN_EVENT_NAME = "ruvek://run";

struct RunStarted {};
struct IterationStarted {
    std::uint64_t n = 0;
};
struct TokenDelta {
    std::string delta;
};
struct AssistantDraft {
    std::string text;
};
struct ToolCallRequested {
    std::string name;
    std::string args_preview;
};
struct ToolResult {
    std::string receipt_preview;
};
struct ApprovalPending {
    std::string approval_id;
};
struct StatusPhase {
    std::string phase;
};
struct RunFinished {
    std::string outcome;
};
struct RunError {
    std::string message;
};

using RuvekRunEventBody = std::variant<RunStarted, IterationStarted, TokenDelta, AssistantDraft, ToolCallRequested,
                                       ToolResult, ApprovalPending, StatusPhase, RunFinished, RunError>;

struct RuvekRunEvent {
    std::string run_id;
    RuvekRunEventBody body;
};

// The "type" text of the event's kind ("run_started", "token", ...).
std::string_view run_event_type(const RuvekRunEvent& event);

// The event as the interface reads it: "type", "runId", then the kind's own
// member, in that order.
json::Ordered run_event_json(const RuvekRunEvent& event);

class RuvekRunEventSink {
public:
    virtual ~RuvekRunEventSink() = default;
    // Delivers the event; a failure to deliver is not reported.
    virtual void emit(const RuvekRunEvent& event) = 0;
};

// The production sink: every event goes to every window of the application
// under "ruvek://run". Any thread.
class TauriRuvekRunEventSink final : public RuvekRunEventSink {
public:
    explicit TauriRuvekRunEventSink(std::shared_ptr<dispatcher::AppHandle> app) : m_app(std::move(app)) {}
    void emit(const RuvekRunEvent& event) override;

private:
    std::shared_ptr<dispatcher::AppHandle> m_app;
};

// Sends the first text delta of one streaming provider call as its own
// "token" event at once, then gathers the rest into at most one event per
// 75 ms. The owner flushes once more after a successful
// call and discards the rest after a failed one. Borrows the run id and the
// sink (which may be null: events are then dropped); one thread.
class TokenEventCoalescer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::nanoseconds INTERVAL = std::chrono::milliseconds(75);

    TokenEventCoalescer(std::string_view run_id, RuvekRunEventSink* sink, Clock::time_point created = Clock::now())
        : m_run_id(run_id), m_sink(sink), m_last_flush(created) {}

    // Appends a non-empty delta and flushes when it is the first, or when
    // INTERVAL has passed since the last flush.
    void push(std::string_view delta, Clock::time_point now = Clock::now());
    // Emits the buffered text as one "token" event; nothing when empty.
    void flush(Clock::time_point now = Clock::now());
    // Drops the buffered text (a failed call's partial answer).
    void discard() { m_buffer.clear(); }

    const std::string& buffered() const { return m_buffer; }

private:
    std::string_view m_run_id;
    RuvekRunEventSink* m_sink;
    std::string m_buffer;
    Clock::time_point m_last_flush;
    bool m_flushed = false;
};

}  // namespace talix::ruvek::run_stream
