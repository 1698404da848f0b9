// The process-wide order of local model loads and of the engines callers are
// using. Every load of a model takes its turn here, one at a time in the
// order asked (a run's load and the switch of the offered model alike), and
// an engine in use stays loaded until its use ends, whatever loads after it.
// A model that the free memory cannot hold beside the engines in use waits
// for those uses to end, then the offered engine is unloaded first and
// loaded again when the new model fails. Any thread; a use waits for its turn
// and its load on the calling thread.
//
// Lock order: the order's lock, then LocalEngine's SHARED (only to read the
// offered configuration) or an engine's own locks (when its last use shuts
// it down). No load, unload of the offered engine or callback runs under the
// order's lock.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ruvek/local_engine/local_engine.h"

namespace talix::ruvek::local_engine {

// One caller's use of a loaded engine: the engine is neither unloaded nor
// replaced under it until the use is let go. Move-only.
class ModelUse {
public:
    ModelUse() = default;
    ModelUse(ModelUse&& other) noexcept = default;
    ModelUse& operator=(ModelUse&& other) noexcept;
    ModelUse(const ModelUse&) = delete;
    ModelUse& operator=(const ModelUse&) = delete;
    ~ModelUse();  // ends the use

    LocalEngine& engine() const { return *m_engine; }
    const std::shared_ptr<LocalEngine>& handle() const { return m_engine; }

private:
    friend Result<ModelUse> use_model(const LocalEngineConfig&, const std::function<Result<void>()>&,
                                      const std::function<void(bool)>&, LoadProgress);
    explicit ModelUse(std::shared_ptr<LocalEngine> engine) : m_engine(std::move(engine)) {}
    void end();

    std::shared_ptr<LocalEngine> m_engine;
};

// A use of the engine that runs `config`: at once when that engine is loaded
// (offered or in use), else after its turn and its load. The memory rule of
// the header decides whether the offered engine goes first; a model that can
// never fit is refused as check_fits does. Before the first wait or load,
// `stop` is asked (its error ends the call and nothing loads) and `waiting`
// is told, with true when the call waits (for its turn, or for the uses of
// the engines in use to end) and false when its load begins at once; while
// the call waits for its turn, `stop` is asked about every
// GENERATION_CHECK_INTERVAL, so a Stop ends the wait. A load once begun is
// not stopped. A failed load returns its sentence and leaves the offered
// engine as it was (loaded again where it had to go first).
[[nodiscard]] Result<ModelUse> use_model(const LocalEngineConfig& config,
                                         const std::function<Result<void>()>& stop = {},
                                         const std::function<void(bool waits)>& waiting = {},
                                         LoadProgress progress = {});

// In its turn, unloads the offered engine when it runs model `model_id`; a
// use of it keeps it loaded until that use ends.
void release_model(std::string_view model_id);

// The configurations of the engines loaded now: the offered one and those in
// use, each once.
std::vector<LocalEngineConfig> loaded_configs();

}  // namespace talix::ruvek::local_engine
