// The built-in tools of the assistant's run engine as registry entries: six
// working tools and three reserved dispatch tools that stay switched off.
// The store registers them for every account at each opening; nothing else
// reads the list. Pure; any thread.
#pragma once

#include <vector>

#include "ruvek/types/records.h"

namespace talix::ruvek::tools {

// The nine entries in their fixed order, a new list on each call. Source
// "builtin", proof required, times empty (the registration stamps them).
std::vector<types::RuvekToolSpec> builtin_tool_specs();

}  // namespace talix::ruvek::tools
