#include "runtime_agents/store.h"

namespace talix::runtime_agents::store {

Result<std::vector<std::string>> cancel_turns_for_device(storage::Connection&, std::string_view, std::string_view) {
    return std::vector<std::string>{};
}

}  // namespace talix::runtime_agents::store
