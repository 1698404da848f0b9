// The run loop's state of one execution, shared by the loop and its tool
// phase. Everything here is rebuilt from the store at the start of each
// execution; nothing outlives it. Run thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ruvek/runtime/guards.h"
#include "ruvek/types/provider_chat.h"

namespace talix::ruvek::runtime {

struct RunExecutionState {
    // Since the run's first start, when the execution began.
    std::chrono::nanoseconds prior_elapsed{0};
    std::chrono::steady_clock::time_point start;
    std::int64_t iteration = 0;
    // Effect keys of durable calls that already completed.
    std::set<std::string> completed_effects;
    NoProgressMap no_progress;
    // Added to the next provider request only.
    std::optional<std::string> guidance;
    std::optional<std::set<std::string>> tool_allowlist;
    // Replies of this execution that only asked for tools that do not exist,
    // each with its results, as the provider must see them again: kept here
    // rather than stored, so the conversation holds no empty answer. Dropped
    // once a later reply's tools are stored (the model moved past them).
    std::vector<types::ProviderMessage> unstored_exchanges;
    // The run goes on with a stopped or cut answer, the last of its
    // history: it is asked to carry on, with no tools offered.
    bool continues_answer = false;
    // A prose answer kept while the one continuation runs.
    std::optional<types::ProviderChatResponse> held_answer;
    bool continuation = true;
    // The run (or the run it retries) had completed tool calls at the start.
    bool had_completed_calls = false;

    // Whole seconds since the run's first start.
    std::int64_t elapsed_seconds() const {
        const auto total = prior_elapsed + (std::chrono::steady_clock::now() - start);
        return std::chrono::duration_cast<std::chrono::seconds>(total).count();
    }
    // When the run reaches a wall-clock limit of `limit_seconds`.
    std::chrono::steady_clock::time_point deadline(std::int64_t limit_seconds) const {
        return start - std::chrono::duration_cast<std::chrono::steady_clock::duration>(prior_elapsed) +
               std::chrono::seconds(limit_seconds);
    }
};

}  // namespace talix::ruvek::runtime
