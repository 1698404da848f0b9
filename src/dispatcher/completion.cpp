#include "dispatcher/completion.h"

#include <atomic>
#include <utility>

#include "base/files.h"
#include "dispatcher/arguments.h"
#include "dispatcher/executor.h"

namespace talix::dispatcher {

void deliver(Reply& reply, Result<json::Ordered> answer) {
    if (answer) {
        reply.resolve(std::move(*answer));
        return;
    }
    // A full disk reaches commands as many different low-level texts (the
    // system's, SQLite's, wrapped in each step's own words); the user is told
    // the one thing to do about it, with the original detail kept.
    std::string error = std::move(answer).error();
    if (files::names_full_disk(error)) error = files::full_disk_answer(error);
    reply.reject(json::Ordered(std::move(error)));
}

void write_bytes_answer(Result<json::Ordered>& answer) {
    if (!answer || !json::holds_byte_array(*answer)) return;
    if (auto written = json::written_text(*answer)) *answer = std::move(*written);
}

struct Completion::State {
    std::string command;
    Reply reply;
    std::weak_ptr<Executor> executor;
    std::atomic<bool> finished = false;
};

Completion::Completion(std::string command, Reply reply, std::weak_ptr<Executor> executor)
    : m_state(std::make_shared<State>(std::move(command), std::move(reply), std::move(executor))) {}

Completion::~Completion() {
    if (!pending()) return;
    try {
        (void)finish(fail(internal_failure_sentence(m_state->command)));
    } catch (...) {
        // Only the sentence's allocation can fail here; the Reply then
        // answers for itself when the state goes.
    }
}

Completion::Completion(Completion&& other) noexcept = default;

Completion& Completion::operator=(Completion&& other) noexcept {
    if (this != &other) {
        Completion dropped(std::move(*this));
        m_state = std::move(other.m_state);
    }
    return *this;
}

bool Completion::pending() const noexcept { return m_state && !m_state->finished.load(); }

bool Completion::finish(Result<json::Ordered> answer) {
    if (!m_state || m_state->finished.exchange(true)) return false;
    // Only the winner of the exchange gets here, so it alone takes the Reply.
    Reply reply = std::move(m_state->reply);
    if (const std::shared_ptr<Executor> executor = m_state->executor.lock()) {
        write_bytes_answer(answer);
        executor->post_to_main([reply = std::move(reply), answer = std::move(answer)]() mutable {
            deliver(reply, std::move(answer));
        });
        return true;
    }
    deliver(reply, std::move(answer));
    return true;
}

}  // namespace talix::dispatcher
