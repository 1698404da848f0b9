// Authentication of a node agent key presented as a bearer token, and the
// one receipt a node HTTP route writes for each request it served. Only the
// key's SHA-256 is stored, and every one of the owner's keys is compared in
// constant time with no early exit, so neither the answer's content nor its
// timing tells an unknown key from a revoked one. On the route's own
// connection and thread; no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::vault {

inline constexpr std::string_view UNAUTHORIZED_NODE_KEY = "unauthorized_node_key";
inline constexpr std::string_view FORBIDDEN_NODE_SCOPE = "forbidden_node_scope";

struct AuthenticatedNodeAgentKey {
    std::string key_id;
    std::string agent_id;
    std::string label;
    std::vector<std::string> scopes;
    std::string owner_account_ref;
};

// The key of `owner_account_ref` whose hash is the presented key's, when it
// is active and carries `required_scope`; its last use is stamped. A key
// revoked between the read and the stamp is refused (the stamp must change
// exactly one row).
[[nodiscard]] Result<AuthenticatedNodeAgentKey> authenticate_node_agent_key(storage::Connection& db,
                                                                            std::string_view owner_account_ref,
                                                                            std::string_view presented_key,
                                                                            std::string_view required_scope);

// authenticate_node_agent_key without the stamp, for a route that stamps
// the key's use with its receipt (record_node_agent_key_use): nothing is
// written.
[[nodiscard]] Result<AuthenticatedNodeAgentKey> check_node_agent_key(storage::Connection& db,
                                                                     std::string_view owner_account_ref,
                                                                     std::string_view presented_key,
                                                                     std::string_view required_scope);

// The key's last-use stamp and its receipt row under one commit; the new
// receipt id. A key no longer active (revoked while the request ran) is
// refused with UNAUTHORIZED_NODE_KEY and nothing is written.
[[nodiscard]] Result<std::string> record_node_agent_key_use(storage::Connection& db,
                                                            const AuthenticatedNodeAgentKey& key,
                                                            std::string_view action, std::string_view result,
                                                            std::string_view detail_code);

// One committed receipt row for a served request; the new receipt id.
[[nodiscard]] Result<std::string> record_node_agent_key_http_receipt(storage::Connection& db,
                                                                     const AuthenticatedNodeAgentKey& key,
                                                                     std::string_view action, std::string_view result,
                                                                     std::string_view detail_code);

}  // namespace talix::vault
