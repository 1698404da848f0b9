#include "memory/identity/command_table.h"

#include <vector>

#include "dispatcher/record_codec.h"
#include "memory/identity/onboarding.h"
#include "memory/identity/persona.h"
#include "memory/identity/profile_facts.h"

namespace talix::memory::documents {
namespace {

using commands::MemoryCommandState;
using dispatcher::arg;
using dispatcher::command;
using dispatcher::on_blocking_pool;
using dispatcher::on_lane;
namespace lanes = dispatcher::lanes;
using dispatcher::state;

// The governance request as the interface sends it, read by node memory's
// own record reader.
struct GovernanceArgument {
    node::NodeFactGovernanceRequest request;
};

void from_json(const json::Value& value, GovernanceArgument& argument) {
    argument.request = dispatcher::read_or_throw<node::NodeFactGovernanceRequest>(value);
}

Result<node::NodeGraphSnapshot> suppress_fact(MemoryCommandState& memory, const GovernanceArgument& argument) {
    return govern_profile_fact(memory, argument.request, true);
}

Result<node::NodeGraphSnapshot> restore_fact(MemoryCommandState& memory, const GovernanceArgument& argument) {
    return govern_profile_fact(memory, argument.request, false);
}

}  // namespace

dispatcher::CommandTable command_table() {
    return {
        command<&read_identity_documents>("read_identity_documents", on_blocking_pool,
                                          state<MemoryCommandState>("state")),
        command<&write_ruvek_document>("write_ruvek_document", on_lane(lanes::IDENTITY),
                                       state<MemoryCommandState>("state"),
                                       arg<RuvekDocumentMutation>("mutation")),
        command<&write_user_profile_fact>("write_user_profile_fact", on_lane(lanes::IDENTITY),
                                          state<MemoryCommandState>("state"),
                                          arg<UserProfileFactMutation>("mutation")),
        command<&suppress_fact>("suppress_memory_profile_fact", on_lane(lanes::IDENTITY),
                                state<MemoryCommandState>("state"),
                                arg<GovernanceArgument>("request")),
        command<&restore_fact>("restore_memory_profile_fact", on_lane(lanes::IDENTITY),
                               state<MemoryCommandState>("state"),
                               arg<GovernanceArgument>("request")),
        command<&save_onboarding_profile_facts>("save_onboarding_profile_facts", on_lane(lanes::IDENTITY),
                                                state<MemoryCommandState>("state"),
                                                arg<std::vector<OnboardingProfileFactInput>>("facts")),
    };
}

}  // namespace talix::memory::documents
