// The agentic runtime preview (five members of the state document) and the
// tool preview, which records that a seat may use a capability without
// running anything.
#include <fmt/format.h>

#include "common/ids.h"
#include "machines/commands/machine_commands.h"
#include "storage/sqlite.h"
#include "workspace/commands/workspace_commands.h"
#include "workspace/snapshots.h"

namespace talix::machines::commands {

namespace {

// The state document keeps at most this many tool receipts.
constexpr std::size_t TOOL_RECEIPT_LIMIT = 50;

}  // namespace

Result<json::Ordered> get_agentic_runtime_preview() {
    std::filesystem::path root;
    storage::Connection db = TRY(workspace::commands::prepare_workspace(root));
    const workspace::AppState state = TRY(workspace::load_state(db, root));
    json::Ordered out = json::Ordered::object();
    out["agentSeats"] = json::Ordered::array();
    for (const workspace::AgentSeat& seat : state.agent_seats) out["agentSeats"].push_back(seat);
    out["ondovaSync"] = state.ondova_sync;
    out["productivity"] = state.productivity;
    out["toolCapabilities"] = json::Ordered::array();
    for (const workspace::ToolCapability& capability : state.tool_capabilities)
        out["toolCapabilities"].push_back(capability);
    out["toolExecutionReceipts"] = json::Ordered::array();
    for (const workspace::ToolExecutionReceipt& receipt : state.tool_execution_receipts)
        out["toolExecutionReceipts"].push_back(receipt);
    return out;
}

Result<workspace::AppState> run_agent_tool_preview(const std::string& seat_id, const std::string& capability_id) {
    std::filesystem::path root;
    storage::Connection db = TRY(workspace::commands::prepare_workspace(root));
    workspace::AppState state = TRY(workspace::load_state(db, root));

    const workspace::AgentSeat* seat = nullptr;
    for (const workspace::AgentSeat& candidate : state.agent_seats)
        if (candidate.id == seat_id) seat = seat ? seat : &candidate;
    if (seat == nullptr) return fail("Unknown agent seat id: " + seat_id);
    const workspace::ToolCapability* capability = nullptr;
    for (const workspace::ToolCapability& candidate : state.tool_capabilities)
        if (candidate.id == capability_id) capability = capability ? capability : &candidate;
    if (capability == nullptr) return fail("Unknown capability id: " + capability_id);
    if (!capability->enabled) return fail("Selected tool capability is disabled.");
    const std::vector<std::string>& allowed = seat->tool_policy.allowed_capability_ids;
    if (std::find(allowed.begin(), allowed.end(), capability->id) == allowed.end())
        return fail("This agent seat is not allowed to use the selected capability.");

    const std::string& approval = seat->tool_policy.approval_mode;
    const Receipt receipt{.id = next_id("tool-receipt"),
                          .timestamp = now_rfc3339(),
                          .action = "Preview Tool: " + capability->name,
                          .target = seat->name,
                          .result = "native preview receipt recorded",
                          .proof = fmt::format("mode=native preview\nreal_execution=false\nseat={}\ncapability={}\n"
                                               "risk={}\napproval={}",
                                               seat->id, capability->id, capability->risk, approval)};
    TRY(insert_receipt(db, receipt));

    workspace::ToolExecutionReceipt detailed{.id = receipt.id,
                                             .timestamp = receipt.timestamp,
                                             .action = receipt.action,
                                             .target = receipt.target,
                                             .result = receipt.result,
                                             .proof = receipt.proof,
                                             .seat_id = seat->id,
                                             .capability_id = capability->id,
                                             .approval_mode = approval,
                                             .user_approved = true,
                                             .simulated = true};
    state.receipts = TRY(workspace::load_receipts(db));
    // The records read back already hold the new receipt in reduced form;
    // the list carries it once, in its detailed form.
    std::vector<workspace::ToolExecutionReceipt> reloaded = TRY(workspace::load_tool_execution_receipts(db));
    std::vector<workspace::ToolExecutionReceipt> receipts{std::move(detailed)};
    for (workspace::ToolExecutionReceipt& entry : reloaded) {
        if (receipts.size() >= TOOL_RECEIPT_LIMIT) break;
        if (entry.id == receipts.front().id) continue;
        receipts.push_back(std::move(entry));
    }
    state.tool_execution_receipts = std::move(receipts);
    TRY(workspace::write_snapshot_files(root, state));
    return state;
}

}  // namespace talix::machines::commands
