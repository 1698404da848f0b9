#include "dispatcher/reply.h"

#include <atomic>

#include <fmt/format.h>

namespace talix::dispatcher {

struct Reply::State {
    std::string command;
    ReplySink sink;
    std::atomic<bool> answered = false;
};

std::string unanswered_sentence(std::string_view command) {
    return fmt::format("Command {} ended without an answer.", command);
}

Reply::Reply(std::string command, ReplySink sink)
    : m_state(std::make_unique<State>(std::move(command), std::move(sink))) {}

Reply::~Reply() { reject_if_unanswered(); }

Reply::Reply(Reply&& other) noexcept = default;

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        reject_if_unanswered();
        m_state = std::move(other.m_state);
    }
    return *this;
}

bool Reply::resolve(json::Ordered value) { return answer(ReplyStatus::resolved, std::move(value)); }

bool Reply::reject(json::Ordered value) { return answer(ReplyStatus::rejected, std::move(value)); }

bool Reply::answered() const noexcept { return m_state && m_state->answered.load(); }

bool Reply::answer(ReplyStatus status, json::Ordered value) noexcept {
    if (!m_state || m_state->answered.exchange(true)) return false;
    // Only the winner of the exchange gets here, so it alone touches the sink.
    ReplySink sink = std::move(m_state->sink);
    if (!sink) return true;
    try {
        sink(status, std::move(value));
    } catch (...) {
        // The sink belongs to the shell; a failure inside it cannot be
        // answered anywhere else, and the call counts as answered.
    }
    return true;
}

void Reply::reject_if_unanswered() noexcept {
    if (!m_state || m_state->answered.load()) return;
    try {
        answer(ReplyStatus::rejected, json::Ordered(unanswered_sentence(m_state->command)));
    } catch (...) {
        // Building the sentence can only fail for lack of memory; nothing
        // more can be done from a destructor.
    }
}

}  // namespace talix::dispatcher
