// The account's project and feature front door: one fixed page of the
// signed-in account's Default Wiki telling agents where project knowledge
// lives. It is seeded once, when no item with its id exists (deleted or
// not), and never refreshed, so a page the user edited is kept. The wiki
// read and the write are separate operations of the memory command state;
// the write expects revision 0, so a page that appeared in between is
// refused by the wiki. Any thread holding none of the memory locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::memory::commands {
class MemoryCommandState;
}

namespace talix::velmarr {

inline constexpr std::string_view FRONT_DOOR_ID = "system.kelda-project-front-door";
inline constexpr std::string_view FRONT_DOOR_TITLE = "Project and Feature Front Door";

// The page's seeded text.
[[nodiscard]] std::string kelda_front_door_text();

// Makes sure the page exists for the signed-in account and gives its
// revision. Errors: the wiki read's, unchanged, and the preparation, seeding
// and read-back sentences.
[[nodiscard]] Result<std::uint64_t> ensure_kelda_front_door(memory::commands::MemoryCommandState& memory);

}  // namespace talix::velmarr
