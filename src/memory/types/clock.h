// The hybrid-logical-clock stamp of a memory write: wall time, a counter
// for writes within one wall time, and the writing node. Plain value with its
// JSON forms (three keys, unknown keys skipped) and its order. Any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/types/enums.h"

namespace talix::memory::types {

struct HybridLogicalClock {
    std::string wall_time;
    std::int64_t counter = 0;
    std::string node_id;

    friend bool operator==(const HybridLogicalClock&, const HybridLogicalClock&) = default;
};

// wallTime, counter, nodeId: all required.
const dispatcher::RecordTable& record_table(const HybridLogicalClock*);

// Wall times compared as instants (whole seconds equal a fraction of zeros),
// then counters. The node is not part of the stamp's order: competing writes
// break ties on the records' devices and events (compare_competing_writes).
// A wall time outside the strict form fails with the timestamp sentence of
// the label "left.hlc.wallTime" or "right.hlc.wallTime".
[[nodiscard]] Result<std::strong_ordering> compare_clocks(const HybridLogicalClock& left,
                                                          const HybridLogicalClock& right);

}  // namespace talix::memory::types
