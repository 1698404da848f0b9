// The reflex gates around an assistant turn, in shadow mode: each builds a
// small situation and its questions, asks the classifier once through the
// client and answers what a classifier-based rule would do, while the caller
// keeps its own rule. A gate never fails once its arguments are read: any
// failure of the classifier ends in the gate's fallback verdict. Any thread
// (a gate blocks for at most one ask).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "reflex/reflex.h"

namespace talix::reflex {

inline constexpr double CLAIM = 0.7;
inline constexpr double BACKED = 0.4;
inline constexpr double STAKES_CONFIRM = 0.5;
inline constexpr double ADDRESSED_ROOM = 0.8;
inline constexpr double ADDRESSED_FILMING = 0.7;
inline constexpr double NARRATING_QUIET = 0.6;
inline constexpr double COMPLETE_FIRE = 0.85;
inline constexpr double LANE_ACT = 0.7;
inline constexpr double LANE_CLARIFY = 0.5;
inline constexpr double NAMED_OPEN = 0.7;
inline constexpr double FOUND = 0.7;
inline constexpr double ABSENT = 0.35;
inline constexpr double NOTE_KEEP = 0.4;
// Vault candidates offered to the classifier; the rest are ignored.
inline constexpr std::size_t MAX_VAULT_CANDIDATES = 40;
inline constexpr std::array<std::string_view, 5> EXTENT_LEVELS = {"none", "top note", "top three", "half", "most"};

inline constexpr std::string_view JUDGE_REPLACEMENT =
    "I nearly told you that was done, sir, and there is no receipt for it. Nothing has been sent, booked, or posted "
    "this turn. Shall I actually do it?";

struct Decision {
    std::string verdict;
    std::optional<Call> call;
    std::optional<std::string> replacement;
    std::vector<std::uint64_t> kept_notes;
};

std::string decision_json(const Decision& decision);

// The "noul" number of the answer to question `name`, when it is a number.
std::optional<double> noul_probability(const Call& call, std::string_view name);

Decision reflex_judge(std::string_view question, std::string_view answer, const std::vector<std::string>& receipts);
Decision reflex_stakes(std::string_view action, std::optional<bool> old_confirm);
Decision reflex_prepass(std::string_view utterance, bool filming_mode);
// `usage` null means none; `old_lane` none means a plain (not shadow) call.
Decision reflex_route(std::string_view task, const json::Value& lanes, const json::Value& usage,
                      const std::optional<std::string>& old_lane);
Decision reflex_vault_has_it(std::string_view question, const json::Value& candidates,
                             const std::optional<std::string>& old_verdict);

}  // namespace talix::reflex
