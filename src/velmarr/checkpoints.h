// Interview answers kept before a turn runs: each answer of the "onboard" or
// "grill-me" interview is appended, with a marker derived from its request
// id, to a series of source pages of the owner's Default Wiki, one series per
// skill and session and at most 921600 bytes of body per page. A retried
// turn with the same content is recognised and not written twice. Runs on
// the turn-start path; the wiki read and write are two operations of the
// memory command state. Any thread holding no Velmarr lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "velmarr/runtime.h"

namespace talix::velmarr {

inline constexpr std::size_t CHECKPOINT_PAGE_LIMIT = 921600;

struct InterviewAnswer {
    std::string skill_id;
    std::string owner_account_ref;
    std::string session_id;
    std::string answer;
    std::optional<std::string> question;
    std::optional<std::string> request_id;
    bool started = false;
};

struct CheckpointPage {
    std::string page_id;
    std::int64_t revision = 0;
    friend bool operator==(const CheckpointPage&, const CheckpointPage&) = default;
};

// "skill.<skill>.<first 32 hex digits of SHA-256 of the session id>".
[[nodiscard]] std::string checkpoint_series_id(std::string_view skill_id, std::string_view session_id);
// The base id for page 1, else base + ".page." + at least four digits.
[[nodiscard]] std::string checkpoint_page_id(std::string_view base, std::uint64_t page);
// The page number of a wiki item id in the series, if it is one.
[[nodiscard]] std::optional<std::uint64_t> checkpoint_page_number(std::string_view base, std::string_view item_id);

// Appends the answer to the series and gives the saved page, or the page
// that already holds this very answer.
[[nodiscard]] Result<CheckpointPage> checkpoint_interview_turn(VelmarrRuntime& runtime, const InterviewAnswer& answer);

}  // namespace talix::velmarr
