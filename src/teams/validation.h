// The one gate every Teams document passes before it is loaded or stored:
// the limits, unique ids, references and closed word sets of the document,
// checked in a fixed order; the first rule broken gives its sentence. Text
// limits count UTF-8 bytes after Unicode white space is trimmed from both
// ends; ids compare byte for byte, untrimmed. Pure functions; any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "teams/state.h"

namespace talix::teams {

// The seat ids of one team, as the team checks receive them.
using SeatIds = std::set<std::string_view>;

[[nodiscard]] Result<void> validate_state(const TeamsState& state);
[[nodiscard]] Result<void> validate_team_rooms(const std::vector<JudgmentRoomRecord>& rooms, const SeatIds& seats);
[[nodiscard]] Result<void> validate_team_synthesis(const TeamRecord& team, const SeatIds& seats);
[[nodiscard]] Result<void> validate_team_proposal(const TeamRecord& team, const SeatIds& seats);

// The trimmed length of a text: its UTF-8 bytes without the Unicode white
// space at either end.
[[nodiscard]] std::size_t trimmed_length(std::string_view text);

}  // namespace talix::teams
