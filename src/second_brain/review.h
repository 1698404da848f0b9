// The conversation review: eligible phone turns batched and put to the
// provider, every answer checked strictly against the exact words of the
// messages, accepted claims handed to a sink (memory's tier-2 queue), and the
// cursor advanced. Also the shaping of an outside agent's brain contribution
// into the same claim path. Pure apart from the provider and the sink; the
// run's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "second_brain/store.h"

namespace talix::second_brain {
class AskProvider;
}

namespace talix::second_brain::review {

inline constexpr std::size_t MAX_TURNS_PER_RUN = 32;
inline constexpr std::size_t MIN_TURN_CHARS = 40;
inline constexpr std::size_t MAX_TURN_CHARS = 1200;
inline constexpr std::size_t MAX_BATCH_TURNS = 8;
inline constexpr std::size_t MAX_BATCH_CHARS = 8000;
inline constexpr std::size_t MAX_BATCHES = 4;
inline constexpr std::size_t MAX_CLAIMS_PER_BATCH = 8;

struct ReviewTurn {
    std::string message_id;
    std::string conversation_id;
    std::string role;
    std::string occurred_at;
    std::string text;
    friend bool operator==(const ReviewTurn&, const ReviewTurn&) = default;
};

struct ReviewRow {
    std::string id;
    std::string claim;
    std::string quote;
    std::string confidence;
};

struct ReviewClaim {
    std::string message_id;
    std::string claim;
    std::string quote;
    std::string confidence;
    friend bool operator==(const ReviewClaim&, const ReviewClaim&) = default;
};

struct ReviewOutcome {
    ReviewCursor cursor;
    std::optional<std::string> stop_reason;
    std::uint64_t turns_read = 0;
    std::uint64_t batches_answered = 0;
    std::uint64_t claims_accepted = 0;
    std::uint64_t claims_queued = 0;
    std::uint64_t answers_dropped = 0;
};

// What one read of the conversation gave: the turns (messages with text)
// and the position of the last message loaded, text or not, so a run of
// text-less messages can be passed over.
struct TurnsRead {
    std::vector<ReviewTurn> turns;
    std::optional<ReviewCursor> last_loaded;
};

class ConversationLog {
public:
    virtual ~ConversationLog() = default;
    [[nodiscard]] virtual Result<TurnsRead> turns_after(const ReviewCursor& cursor, std::size_t max_count) = 0;
};

class ClaimSink {
public:
    virtual ~ClaimSink() = default;
    [[nodiscard]] virtual Result<void> queue(const ReviewTurn& turn, const ReviewClaim& claim) = 0;
};

[[nodiscard]] std::string clip(std::string_view text, std::size_t max_chars);
[[nodiscard]] std::vector<ReviewTurn> eligible(const std::vector<ReviewTurn>& turns);
[[nodiscard]] std::vector<std::vector<ReviewTurn>> batches(const std::vector<ReviewTurn>& eligible_turns);
[[nodiscard]] std::string_view system_text();
[[nodiscard]] std::string user_text(const std::vector<ReviewTurn>& batch);

// The envelope read from one answer: its rows, or the sentence the review
// stops with ("The reply was not a JSON object." / "... expected shape.").
[[nodiscard]] Result<std::vector<ReviewRow>> read_answer(std::string_view answer);
// The claim a row makes about a turn of the batch, or none when a check
// fails; `accepted` are the batch's claims so far.
[[nodiscard]] std::optional<ReviewClaim> check_row(const ReviewRow& row, const std::vector<ReviewTurn>& batch,
                                                   const std::vector<ReviewClaim>& accepted);
[[nodiscard]] ReviewCursor advance_to(const ReviewCursor& cursor, const std::vector<ReviewTurn>& turns_read,
                                      const std::vector<ReviewTurn>& batch);

// The whole step over the turns read (at least one).
[[nodiscard]] ReviewOutcome review_turns(const std::vector<ReviewTurn>& turns, AskProvider& provider, ClaimSink& sink,
                                         const ReviewCursor& stored);

// An outside agent's contribution to the owner's memory.
struct BrainContribution {
    std::string claim;
    std::string quote;
    bool agent_inferred = false;
};

[[nodiscard]] std::string contribution_request_id(std::string_view agent_id, const BrainContribution& contribution);
[[nodiscard]] Result<void> queue_paired_brain_contribute(ClaimSink& sink, std::string_view agent_id,
                                                         const BrainContribution& contribution,
                                                         std::string_view now_text);

}  // namespace talix::second_brain::review
