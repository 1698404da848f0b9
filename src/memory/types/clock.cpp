#include "memory/types/clock.h"

#include "memory/types/rules.h"

namespace talix::memory::types {

const dispatcher::RecordTable& record_table(const HybridLogicalClock*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using C = HybridLogicalClock;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&C::wall_time>("wallTime", Presence::required),
        field<&C::counter>("counter", Presence::required),
        field<&C::node_id>("nodeId", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"HybridLogicalClock", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

Result<std::strong_ordering> compare_clocks(const HybridLogicalClock& left, const HybridLogicalClock& right) {
    const UtcInstant left_time = TRY(parse_strict_utc_timestamp("left.hlc.wallTime", left.wall_time));
    const UtcInstant right_time = TRY(parse_strict_utc_timestamp("right.hlc.wallTime", right.wall_time));
    if (const auto order = left_time <=> right_time; order != 0) return order;
    return left.counter <=> right.counter;
}

}  // namespace talix::memory::types
