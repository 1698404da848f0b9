// The store-step frame: every read or change of the state document for the
// signed-in account runs inside the memory account lease (no sign-in,
// sign-out or reconnect meanwhile, an active and accepted memory session),
// then under Velmarr's state lock, after the ownership pass. Bodies that
// change records write the whole document before they return; those that
// edit or delete existing records put a snapshot back when the write fails,
// so memory never runs ahead of the file.
//
// Lock order, without exception: the account-authority transition lock, the
// memory session lock, Velmarr's state lock (StateStore). Code that needs
// only the state lock takes it alone. A body must not call back into the
// memory command state: the lease holds its locks. Any thread.
//
// Header-only: a user of the frame links talix_memory_commands itself, so
// that the state library stays below the memory commands.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "memory/commands/lease.h"
#include "velmarr/state/persistence.h"
#include "velmarr/state/state_store.h"
#include "velmarr/state/store.h"

namespace talix::velmarr {

// Runs body(store, owner_account_ref) in the frame and gives its result or
// the first error sentence unchanged.
template <class F>
auto with_store_step(memory::commands::MemoryCommandState& memory, StateStore& state, F&& body)
    -> std::invoke_result_t<F&, VelmarrStore&, const std::string&> {
    using Out = std::invoke_result_t<F&, VelmarrStore&, const std::string&>;
    return memory::commands::with_account_lease(memory, [&](memory::commands::MemoryAccountLease& lease) -> Out {
        const std::string account = lease.session().account_ref;
        return state.with_locked([&](VelmarrStore& store) -> Out {
            if (auto owned = ensure_velmarr_store_account_ownership(state.state_file(), store, account); !owned) {
                return Out(fail(std::move(owned).error()));
            }
            return std::invoke(body, store, account);
        });
    });
}

// For a body that edits or deletes existing records: change(store) on the
// store, then the write; when either fails the whole store goes back to how
// it was before.
template <class F>
auto change_with_snapshot(const std::filesystem::path& state_file, VelmarrStore& store, F&& change)
    -> std::invoke_result_t<F&, VelmarrStore&> {
    using Out = std::invoke_result_t<F&, VelmarrStore&>;
    VelmarrStore snapshot = store;
    Out out = std::invoke(change, store);
    if (!out) {
        store = std::move(snapshot);
        return out;
    }
    if (auto written = persist_store(state_file, store); !written) {
        store = std::move(snapshot);
        return Out(fail(std::move(written).error()));
    }
    return out;
}

}  // namespace talix::velmarr
