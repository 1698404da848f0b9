#include "velmarr/state/startup.h"

#include "velmarr/state/journal.h"

namespace talix::velmarr {

Result<std::unique_ptr<StateStore>> start_state_store(const StatePaths& paths, const StartupRepair& repair) {
    auto store = TRY(load_store_at_startup(paths));
    TRY(recover_stream_journals(paths.runtime_dir, store.sessions));
    if (store.schema_version > CURRENT_SCHEMA_VERSION) {
        return std::make_unique<StateStore>(paths.state_file, std::move(store));
    }
    if (repair) TRY(repair(store));
    auto state = std::make_unique<StateStore>(paths.state_file, std::move(store));
    // Written back only when loading changed it (a repair, a recovered
    // journal, an older form); the journals go only once it holds them.
    TRY(state->with_locked([&](VelmarrStore& loaded) { return persist_store_if_changed(paths.state_file, loaded); }));
    TRY(clear_recovered_stream_journals(paths.runtime_dir, *state));
    return state;
}

}  // namespace talix::velmarr
