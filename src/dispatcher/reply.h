// Reply: the one-shot answer channel of one command call. The first answer
// (resolve or reject) is delivered to the sink the shell gave; every later
// answer is ignored. A Reply destroyed before it was answered rejects with a
// sentence naming the command, so the page waiting on the call never hangs.
// A Reply has one owner and moves with the call; resolve and reject may race
// from several threads (exactly one wins). The sink runs on the thread that
// answers; the dispatcher answers on the main thread except when a call is
// dropped on another thread, so a shell's sink must accept any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"

namespace talix::dispatcher {

enum class ReplyStatus { resolved, rejected };

// Receives the one answer of a call: its status and JSON value. Failures are
// rejected with a JSON text.
using ReplySink = std::move_only_function<void(ReplyStatus, json::Ordered)>;

// The text a Reply rejects with when it is destroyed unanswered.
std::string unanswered_sentence(std::string_view command);

class Reply {
public:
    // `command` names the call in the unanswered sentence.
    Reply(std::string command, ReplySink sink);
    ~Reply();
    Reply(Reply&& other) noexcept;
    // An unanswered Reply that is assigned over rejects first, as if destroyed.
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    // Deliver the answer. True when this call delivered it; false when the
    // Reply was already answered or moved from.
    bool resolve(json::Ordered value);
    bool reject(json::Ordered value);

    // Whether an answer was delivered (false for a moved-from Reply).
    bool answered() const noexcept;

private:
    struct State;

    bool answer(ReplyStatus status, json::Ordered value) noexcept;
    void reject_if_unanswered() noexcept;

    std::unique_ptr<State> m_state;
};

}  // namespace talix::dispatcher
