// Not built yet: the transfer flow (records, step lock, the account-service
// client, execution and verification) lands next; until then every action
// answers that it is not available, and changes nothing.
#include "account_transfer/requests/control_actions.h"

namespace talix::account_transfer::requests {

namespace {

constexpr std::string_view TRANSFER_FLOW_NOT_BUILT = "Account transfer is not available in this build yet";

}  // namespace

Result<json::Value> control_preview(std::string) { return fail(std::string(TRANSFER_FLOW_NOT_BUILT)); }
Result<json::Value> control_prepare(PrepareParams) { return fail(std::string(TRANSFER_FLOW_NOT_BUILT)); }
Result<json::Value> control_execute(ExecuteParams) { return fail(std::string(TRANSFER_FLOW_NOT_BUILT)); }
Result<json::Value> control_status(StatusParams) { return fail(std::string(TRANSFER_FLOW_NOT_BUILT)); }
Result<json::Value> control_rollback(ExecuteParams) { return fail(std::string(TRANSFER_FLOW_NOT_BUILT)); }
Result<json::Value> control_complete(ExecuteParams) { return fail(std::string(TRANSFER_FLOW_NOT_BUILT)); }

}  // namespace talix::account_transfer::requests
