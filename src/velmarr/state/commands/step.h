// One store step of a command: the frame (frame.h) over the access's memory
// state and store, with the store handed to the body for its writes.
#pragma once

#include <type_traits>
#include <utility>

#include "velmarr/state/commands/access.h"
#include "velmarr/state/frame.h"

namespace talix::velmarr::commands {

template <class F>
auto store_step(VelmarrStateAccess& access, F&& body)
    -> std::invoke_result_t<F&, StateStore&, VelmarrStore&, const std::string&> {
    using Out = std::invoke_result_t<F&, StateStore&, VelmarrStore&, const std::string&>;
    auto parts = access.parts();
    if (!parts) return Out(fail(std::move(parts).error()));
    StateStore& state = *parts->store;
    return with_store_step(*parts->memory, state,
                           [&](VelmarrStore& store, const std::string& account) { return body(state, store, account); });
}

}  // namespace talix::velmarr::commands
