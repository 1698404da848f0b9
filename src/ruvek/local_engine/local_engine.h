// The local inference engine: one worker thread "talix-tumbler" per running
// engine owns the llama.cpp model, its context and the prefix cache, and
// serves generate, classify and warm requests one at a time in arrival order
// from a command channel. Callers on any thread hold a shared LocalEngine
// handle and wait on their own reply channels with time limits; releasing
// the last handle shuts the worker down and joins it. One engine per
// configuration is offered process-wide through `shared`. Nothing in this
// header touches llama.cpp; everything that does lives behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "ruvek/local_engine/channel.h"

namespace talix::ruvek::local_engine {

struct LocalEngineConfig {
    std::filesystem::path model_path;
    std::string model_id;
    std::uint32_t context_tokens = 0;
    std::uint32_t threads = 0;

    // Paths compare component by component (std::filesystem::path ==).
    bool operator==(const LocalEngineConfig&) const = default;
};

struct LocalPrompt {
    std::vector<std::pair<std::string, std::string>> messages;  // (role, content)
    std::size_t prefix_messages = 0;  // leading messages that form the reusable prefix
};

// When a generation's text is complete.
struct StopRule {
    // Never: run to end of sequence, the token limit or the end of the context.
    static StopRule never() { return {}; }
    // OneOf: the trimmed text equals one of `texts` byte for byte.
    static StopRule one_of(std::vector<std::string> texts) { return StopRule{std::move(texts)}; }

    bool is_never() const { return !m_one_of.has_value(); }
    bool is_satisfied(std::string_view text) const;

    std::optional<std::vector<std::string>> m_one_of;
};

// How a generation picks each token: greedy (the most likely one) unless a
// temperature above 0 is set, then sampled at that temperature after the
// top-p cut, from a generator seeded with `seed`.
struct Sampling {
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::uint32_t seed = 0xFFFFFFFFu;  // llama.cpp's "a random seed"

    bool greedy() const { return !temperature || *temperature <= 0; }
};

struct LocalGeneration {
    std::string text;
    std::uint64_t first_token_ms = 0;
    std::uint64_t total_ms = 0;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t reused_prefix_tokens = 0;
};

struct GenerateEvent {
    struct Text { std::string piece; };
    struct Done { Result<LocalGeneration> result; };
    std::variant<Text, Done> event;
};

// Asked by the caller of a generation while it waits: an error stops the
// generation, and that error is the call's result.
using GenerationCheck = std::function<Result<void>()>;
// How often a waiting caller asks its check.
inline constexpr std::chrono::milliseconds GENERATION_CHECK_INTERVAL{20};

struct Command {
    struct Generate {
        LocalPrompt prompt;
        std::optional<std::string> grammar;
        StopRule stop;
        std::uint32_t max_tokens = 0;
        Sender<GenerateEvent> events;
        // Set by the caller to stop the work: looked at before every prompt
        // batch and every generated token.
        std::shared_ptr<std::atomic<bool>> cancelled;
        Sampling sampling = {};
    };
    struct Classify {
        LocalPrompt prompt;
        std::vector<std::string> labels;
        Sender<Result<std::string>> reply;
    };
    struct Warm {
        LocalPrompt prompt;
        Sender<Result<void>> reply;
    };
    struct Shutdown {};
    std::variant<Generate, Classify, Warm, Shutdown> body;
};

// Told how far a model load has got (0 to 1), on the loading thread.
using LoadProgress = std::function<void(float)>;

class LocalEngine {
public:
    // The engine for `config`: the running one when the configuration is
    // equal, else a newly started one that replaces it (the new model loads
    // before the old engine is shut down). Waits up to 180 s for a load.
    // `progress`, when given, hears the new model's load from its worker.
    [[nodiscard]] static Result<std::shared_ptr<LocalEngine>> shared(const LocalEngineConfig& config,
                                                                     LoadProgress progress = {});
    // Shuts the offered engine down and forgets it (callers still holding a
    // handle keep theirs until they let go), so a larger model can load
    // without the old one resident.
    static void release_shared();
    // The configuration of the engine offered now, if any.
    static std::optional<LocalEngineConfig> shared_config();

    LocalEngine(const LocalEngine&) = delete;
    LocalEngine& operator=(const LocalEngine&) = delete;
    ~LocalEngine();  // sends Shutdown and joins the worker

    const std::string& model_id() const { return m_model_id; }

    [[nodiscard]] Result<void> send(Command command);
    [[nodiscard]] Result<void> warm(const LocalPrompt& prompt, std::uint64_t limit_seconds);
    [[nodiscard]] Result<std::string> classify(const LocalPrompt& prompt, const std::vector<std::string>& labels,
                                               std::uint64_t limit_seconds);
    // `on_text` gets each decoded piece on the calling thread, in order. The
    // limit bounds the gap between two events, not the whole generation.
    // `check`, when given, is asked at the first piece and then about every
    // GENERATION_CHECK_INTERVAL while pieces arrive or not (so also while the
    // prompt is read): when it fails, the worker is told to stop at
    // its next token or prompt batch, no further piece reaches `on_text`,
    // and the call returns the check's error without waiting for the worker.
    [[nodiscard]] Result<LocalGeneration> generate(const LocalPrompt& prompt, std::uint32_t max_tokens,
                                                   std::optional<std::string> grammar, StopRule stop,
                                                   std::uint64_t limit_seconds,
                                                   const std::function<void(std::string_view)>& on_text,
                                                   const GenerationCheck& check = {},
                                                   const Sampling& sampling = {});

    struct Worker;  // the thread's join handle (opaque)

private:
    LocalEngine(std::string model_id, Sender<Command> commands, std::unique_ptr<Worker> worker);
    static Result<std::shared_ptr<LocalEngine>> start(const LocalEngineConfig& config, LoadProgress progress);

    std::string m_model_id;
    std::mutex m_commands_mutex;
    Sender<Command> m_commands;
    std::mutex m_worker_mutex;
    std::unique_ptr<Worker> m_worker;
};

// The engine for the workspace's active installed model, with
// default_threads() threads, made the offered one as switch_shared does. The
// handle is outside the model order's uses: for a caller alone with the
// engine (the self-test); a run holds a ModelUse instead.
[[nodiscard]] Result<std::shared_ptr<LocalEngine>> shared(const std::filesystem::path& workspace_root);

// CPU threads for a new engine: the physical cores this process may use
// minus one, clamped to 1..8 (threads_for_cores). Hardware threads of one
// core share its arithmetic units, and on a busy machine every extra thread
// of a graph is one more that the slowest straggler holds back; the spare
// core keeps the window and the rest of the program responsive. 4 when the
// usable CPUs cannot be read.
std::uint32_t default_threads();
std::uint32_t threads_for_cores(std::uint32_t physical_cores);
// The physical cores (distinct package and core ids under `cpu_root`, the
// layout of /sys/devices/system/cpu) among `cpus`; the number of CPUs when a
// topology file cannot be read.
std::uint32_t physical_core_count(const std::filesystem::path& cpu_root, const std::vector<int>& cpus);

// What loading a model file once showed.
struct ModelProbe {
    std::uint32_t trained_context = 0;
    bool has_chat_template = false;
};

// Loads the file once with llama.cpp in a child process of its own (never
// the offered engine, which keeps running), to prove llama.cpp can load it;
// a file that makes llama.cpp abort ends the child, not the program
// (model_probe.h). `progress` hears the load on the calling thread. Errors
// begin "The local model".
[[nodiscard]] Result<ModelProbe> probe_model_file(const std::filesystem::path& path, const LoadProgress& progress);

// ---- counting tokens -------------------------------------------------------

// The tokens `text` takes in the vocabulary of the model file at `path`,
// read as the engine reads a prompt (a control token's marker is that one
// token). Only the file's vocabulary is loaded, without its weights, and the
// last file counted is kept for the next count. Any thread, at once with any
// engine's work: a count never waits behind a generation. The file must be
// one model_config gave (checked as any load).
[[nodiscard]] Result<std::size_t> count_tokens(const std::filesystem::path& path, std::string_view text);

// ---- memory ----------------------------------------------------------------

// The memory a loaded model of `file_bytes` takes: its weights, a tenth more
// for its context and compute buffers, and 256 MiB besides.
std::uint64_t model_memory_need(std::uint64_t file_bytes);
// MemAvailable of /proc/meminfo (in bytes), or none when it cannot be read.
std::optional<std::uint64_t> available_memory_bytes();

// ---- resource folder and compute backends ------------------------------

// The program's resource folder in its installed layout: "share/talix-os"
// beside the "bin" folder that holds the program (`program_dir`), or none
// when that is not a folder. The build places the same layout in the build
// tree, so a program run from there finds its resources the same way.
std::optional<std::filesystem::path> resource_dir_beside(const std::filesystem::path& program_dir);
// resource_dir_beside the running program's folder.
std::optional<std::filesystem::path> installed_resource_dir();

// Stores the application's resource folder unless one is stored already.
// True when this call stored it.
bool set_resource_dir(std::filesystem::path folder);
std::optional<std::filesystem::path> resource_dir();

// Where the compute backends were loaded from: unset (no engine started yet);
// set to none (llama.cpp's built-in default folder); or the folder.
std::optional<std::optional<std::filesystem::path>> loaded_backends_dir();

inline constexpr const char* BACKENDS_DIR_VARIABLE = "TALIX_GGML_BACKENDS_DIR";

// "libggml-cpu-haswell.so", "ggml-vulkan.dll": yes; "libggml-base.so",
// "libggml.so", "libggml-cpu.so.1": no.
bool is_backend_module_name(std::string_view file_name);
bool directory_has_backends(const std::filesystem::path& folder);
// Candidate backend folders in search order, without repeats.
std::vector<std::filesystem::path> backend_directory_candidates();

}  // namespace talix::ruvek::local_engine
