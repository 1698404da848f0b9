#include "velmarr/state/work_orders.h"

#include <algorithm>

namespace talix::velmarr {

void update_work_orders(SessionRecord& record, const std::vector<std::string>& ids, std::string_view status,
                        const std::optional<std::string>& summary) {
    if (ids.empty()) return;
    const std::uint64_t now = now_ms();
    const bool finished = status == "completed" || status == "failed" || status == "interrupted";
    for (auto& order : record.work_orders) {
        if (std::find(ids.begin(), ids.end(), order.id) == ids.end()) continue;
        order.status = std::string(status);
        order.updated_at = now;
        order.summary = summary;
        order.completed_at = finished ? std::optional<std::uint64_t>(now) : std::nullopt;
    }
    refresh_work_order_count(record);
}

void refresh_work_order_count(SessionRecord& record) { record.session.work_order_count = open_work_order_count(record); }

}  // namespace talix::velmarr
