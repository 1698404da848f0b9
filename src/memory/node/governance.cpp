#include "memory/node/governance.h"

namespace talix::memory::node {

const dispatcher::RecordTable& record_table(const NodeFactGovernanceRequest*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&NodeFactGovernanceRequest::key>("key", Presence::required),
        field<&NodeFactGovernanceRequest::reason>("reason", Presence::required),
        field<&NodeFactGovernanceRequest::agent_id>("agentId", Presence::optional),
        field<&NodeFactGovernanceRequest::conversation_id>("conversationId", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"NodeFactGovernanceRequest", FIELDS,
                                                   dispatcher::UnknownKeys::refuse};
    return TABLE;
}

}  // namespace talix::memory::node
