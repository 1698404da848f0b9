#include "providers/setup_fence.h"

#include <atomic>
#include <string>

#include "dispatcher/call_order.h"
#include "providers/provider_lease.h"

namespace talix::providers {
namespace {

// The latest asked order of a Disconnect or removal that has begun.
std::atomic<std::uint64_t> g_fence{0};

}  // namespace

void fence_earlier_setup_changes() {
    const std::uint64_t asked = dispatcher::asked_order();
    if (asked == 0) return;
    std::uint64_t fence = g_fence.load();
    while (fence < asked && !g_fence.compare_exchange_weak(fence, asked)) {
    }
}

Result<void> not_overtaken_by_later_disconnect() {
    const std::uint64_t asked = dispatcher::asked_order();
    // Sequentially consistent with the fence's store: a Disconnect that has
    // not raised it yet takes its own lease after this change's, so the
    // revision orders the two.
    if (asked != 0 && asked < g_fence.load()) return fail(std::string(PROVIDER_STATE_CHANGED));
    return {};
}

}  // namespace talix::providers
