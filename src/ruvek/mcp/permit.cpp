#include "ruvek/mcp/permit.h"

namespace talix::ruvek::mcp {

namespace {
constexpr std::string_view POISONED = "MCP concurrency guard is unavailable";
}

Poisonable<std::size_t>& active_mcp_calls() {
    static Poisonable<std::size_t> count(0);
    return count;
}

Result<McpPermit> McpPermit::acquire() {
    auto count = active_mcp_calls().lock(POISONED);
    if (!count) return fail(std::move(count).error());
    if (**count >= MCP_MAX_ACTIVE_CALLS)
        return fail("MCP concurrency limit reached; try again after another call finishes");
    ++**count;
    return McpPermit();
}

McpPermit::~McpPermit() {
    if (!m_held) return;
    auto count = active_mcp_calls().lock(POISONED);
    if (count && **count > 0) --**count;
}

}  // namespace talix::ruvek::mcp
