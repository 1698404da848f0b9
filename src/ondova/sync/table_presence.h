// Shorthand for the required and optional members of this folder's record
// tables.
#pragma once

#include "dispatcher/record_codec.h"

namespace talix::ondova::identity {

inline constexpr dispatcher::Presence REQ = dispatcher::Presence::required;
inline constexpr dispatcher::Presence OPT = dispatcher::Presence::optional;

}  // namespace talix::ondova::identity
