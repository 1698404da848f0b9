// The conversation review's live ends: the phone conversation messages of the
// signed-in account from the continuity projection, and memory's tier-2
// queue of one account as the sink of accepted claims. Each belongs to one
// run on its thread.
#pragma once

#include <memory>

#include "second_brain/review.h"

namespace talix::storage {
class Connection;
}
namespace talix::ruvek::tools {
class CanonicalMemoryProvider;
}

namespace talix::second_brain::review_live {

inline constexpr std::string_view REVIEW_AGENT_ID = "second-brain-review.external";

class ContinuityLog final : public review::ConversationLog {
public:
    explicit ContinuityLog(storage::Connection& db) : m_db(db) {}
    Result<review::TurnsRead> turns_after(const ReviewCursor& cursor, std::size_t max_count) override;

private:
    storage::Connection& m_db;
};

class MemoryQueueSink final : public review::ClaimSink {
public:
    explicit MemoryQueueSink(std::shared_ptr<ruvek::tools::CanonicalMemoryProvider> memory)
        : m_memory(std::move(memory)) {}
    Result<void> queue(const review::ReviewTurn& turn, const review::ReviewClaim& claim) override;

private:
    std::shared_ptr<ruvek::tools::CanonicalMemoryProvider> m_memory;
};

}  // namespace talix::second_brain::review_live
