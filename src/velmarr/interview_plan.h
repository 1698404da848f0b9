// Which messages of a queued batch belong to an interview ("onboard" or
// "grill-me") and must be saved to the Default Wiki before the batch runs.
// A pure function over its arguments and the constant skill table; any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "velmarr/state/records.h"

namespace talix::velmarr {

struct InterviewCheckpointEntry {
    std::string skill_id;
    std::size_t index = 0;  // the message's place in the batch, from 0
    bool started = false;   // the message itself selected the interview
    friend bool operator==(const InterviewCheckpointEntry&, const InterviewCheckpointEntry&) = default;
};

// Walks the batch from the session's active skill: a stop request ends the
// interview, a message naming an interview starts it (an entry that
// started), one naming another skill ends it, and any other message during
// an interview is one of its answers.
[[nodiscard]] std::vector<InterviewCheckpointEntry> queued_interview_checkpoint_plan(
    const std::optional<std::string>& active_skill_id, const std::vector<QueuedTurn>& batch);

}  // namespace talix::velmarr
