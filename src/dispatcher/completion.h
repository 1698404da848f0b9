// Completion: the deferred answer of one command call. A command that waits
// on a child process or a network peer takes a Completion instead of
// returning its answer, hands it to whatever will see the wait end, and
// returns at once, so no dispatcher thread is held while it waits. The
// answer then reaches the page exactly as an immediate one would: posted to
// the main thread and delivered through the call's Reply. A Completion has
// one owner and moves; it may be finished from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/reply.h"

namespace talix::dispatcher {

class Executor;

// Resolves `reply` with the answer's value, or rejects it with the answer's
// error sentence; an error that says the disk is full is answered with the
// full-disk sentence of base/files.h, the original text kept after it.
void deliver(Reply& reply, Result<json::Ordered> answer);

// Writes a successful answer that holds bytes (json::byte_array) to its
// compact text (json::written_text), so the main thread that hands it to the
// page only passes the text on. Called where the answer was made, off the
// main thread; other answers, and an answer that cannot be written (the
// page's side reports that), are left as they are.
void write_bytes_answer(Result<json::Ordered>& answer);

class Completion {
public:
    // Answers the call behind `reply` through `executor`'s main thread, or
    // on the finishing thread once the executor is gone.
    Completion(std::string command, Reply reply, std::weak_ptr<Executor> executor);
    // Unfinished, it answers with the dispatcher's internal-failure sentence:
    // a command that lost its completion is a fault, and the page must not
    // wait for an answer that can no longer come.
    ~Completion();
    Completion(Completion&& other) noexcept;
    Completion& operator=(Completion&& other) noexcept;
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    // Finishes the call with the command's value or error sentence. True the
    // first time; a second finish (or one on a moved-from Completion) is a
    // fault of the command, does nothing and answers false.
    [[nodiscard]] bool finish(Result<json::Ordered> answer);
    [[nodiscard]] bool resolve(json::Ordered value) { return finish(std::move(value)); }
    [[nodiscard]] bool reject(std::string sentence) { return finish(fail(std::move(sentence))); }

    // Whether this Completion still owes its call an answer.
    bool pending() const noexcept;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace talix::dispatcher
