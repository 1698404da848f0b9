// The worker thread and the process-wide cells of the local engine.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/poisonable_mutex.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "ruvek/local_engine/local_engine.h"
#include "ruvek/local_engine/model_choice.h"
#include "ruvek/local_engine/model_probe.h"
#include "ruvek/local_engine/session.h"

namespace talix::ruvek::local_engine {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t WORKER_STACK_BYTES = 4194304;  // 4 MiB
inline constexpr auto LOAD_LIMIT = std::chrono::seconds(180);
inline constexpr std::int32_t LOGICAL_BATCH = 1024;

bool StopRule::is_satisfied(std::string_view text) const {
    if (!m_one_of) return false;
    const auto trimmed = unicode::trim_whitespace(text);
    return std::any_of(m_one_of->begin(), m_one_of->end(), [&](const std::string& t) { return t == trimmed; });
}

struct LocalEngine::Worker {
    pthread_t thread{};
};

namespace enabled {
namespace {

void discard_log(ggml_log_level, const char*, void*) {}

// Set once: where the backends came from (the outer optional: set or not).
struct BackendsDirCell {
    std::mutex mutex;
    std::optional<std::optional<std::filesystem::path>> value;
};

BackendsDirCell& backends_dir_cell() {
    static BackendsDirCell cell;
    return cell;
}

void set_loaded_backends_dir(std::optional<std::filesystem::path> folder) {
    auto& cell = backends_dir_cell();
    std::lock_guard lock(cell.mutex);
    if (!cell.value) cell.value = std::move(folder);
}

void load_dynamic_backends() {
    for (const auto& candidate : backend_directory_candidates()) {
        if (!directory_has_backends(candidate)) continue;
        llama().ggml_backend_load_all_from_path(candidate.c_str());
        set_loaded_backends_dir(candidate);
        return;
    }
    llama().ggml_backend_load_all();
    set_loaded_backends_dir(std::nullopt);
}

// BACKEND: started once per process; a failure stays for the process.
const Result<void>& backend() {
    static const Result<void> cell = []() -> Result<void> {
        if (const auto& runtime = load_llama_runtime(); !runtime)
            return fail("The local model runtime failed to start: " + runtime.error());
        // Silenced first, so loading the backends writes nothing either.
        llama().llama_log_set(discard_log, nullptr);
        load_dynamic_backends();
        llama().llama_backend_init();
        if (llama().ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr)
            return fail("The local model runtime failed to start: no CPU compute backend could be loaded");
        return {};
    }();
    return cell;
}

struct ModelFree {
    void operator()(llama_model* model) const { llama().llama_model_free(model); }
};
using ModelPtr = std::unique_ptr<llama_model, ModelFree>;

// The persistent CPU threadpool the context computes on: without one, ggml
// makes a pool for every decode, which costs a fifth of the generation rate.
class Threadpool {
public:
    explicit Threadpool(int threads) {
        auto* dev = llama().ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        auto* reg = dev ? llama().ggml_backend_dev_backend_reg(dev) : nullptr;
        if (!reg) return;
        m_new = reinterpret_cast<decltype(&ggml_threadpool_new)>(
            llama().ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
        m_free = reinterpret_cast<decltype(&ggml_threadpool_free)>(
            llama().ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
        if (!m_new || !m_free) return;
        auto params = llama().ggml_threadpool_params_default(threads);
        // Between graphs the workers sleep instead of spinning: spinning
        // threads take the cores the next graph's stragglers need, and on a
        // contended machine that turned a generation into a crawl.
        params.poll = 0;
        m_pool = m_new(&params);
    }
    ~Threadpool() {
        if (m_pool) m_free(m_pool);
    }
    Threadpool(const Threadpool&) = delete;
    Threadpool& operator=(const Threadpool&) = delete;
    ggml_threadpool* get() const { return m_pool; }

private:
    decltype(&ggml_threadpool_new) m_new = nullptr;
    decltype(&ggml_threadpool_free) m_free = nullptr;
    ggml_threadpool* m_pool = nullptr;
};

struct WorkerArgs {
    LocalEngineConfig config;
    Receiver<Command> commands;
    Sender<Result<void>> ready;
    LoadProgress progress;
};

bool report_progress(float fraction, void* raw) {
    const auto* progress = static_cast<const LoadProgress*>(raw);
    if (progress && *progress) (*progress)(fraction);
    return true;
}

}  // namespace

Result<ModelProbe> probe(const std::filesystem::path& path, const LoadProgress& progress) {
    if (const auto& started = backend(); !started) return fail(started.error());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return fail("The local model file is missing.");
    auto params = llama().llama_model_default_params();
    params.n_gpu_layers = 0;
    params.progress_callback = report_progress;
    params.progress_callback_user_data = const_cast<LoadProgress*>(&progress);
    ModelPtr model(llama().llama_model_load_from_file(path.c_str(), params));
    if (!model)
        return fail("The local model could not be loaded: llama.cpp could not read the file as a model of an "
                    "architecture it supports");
    ModelProbe out;
    out.trained_context = static_cast<std::uint32_t>(std::max(0, llama().llama_model_n_ctx_train(model.get())));
    out.has_chat_template = llama().llama_model_chat_template(model.get(), nullptr) != nullptr;
    return out;
}

// The vocabulary of the file counted last, loaded without its weights; a
// count holds its own handle, so a newer file replacing it never frees it
// under a count.
struct VocabularyCell {
    std::mutex mutex;
    std::filesystem::path path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
    std::shared_ptr<llama_model> model;
};

VocabularyCell& vocabulary_cell() {
    static VocabularyCell cell;
    return cell;
}

// A vocabulary needs the library alone, no compute backend: a count works
// wherever the file can be read.
const Result<void>& tokenizer_runtime() {
    static const Result<void> cell = []() -> Result<void> {
        if (const auto& runtime = load_llama_runtime(); !runtime)
            return fail("The local model runtime failed to start: " + runtime.error());
        llama().llama_log_set(discard_log, nullptr);
        return {};
    }();
    return cell;
}

Result<std::shared_ptr<llama_model>> vocabulary(const std::filesystem::path& path) {
    if (const auto& started = tokenizer_runtime(); !started) return fail(started.error());
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    const auto modified = ec ? std::filesystem::file_time_type() : std::filesystem::last_write_time(path, ec);
    if (ec) return fail("The local model file is missing.");
    auto& cell = vocabulary_cell();
    std::lock_guard lock(cell.mutex);
    if (cell.model && cell.path == path && cell.size == size && cell.modified == modified) return cell.model;
    auto params = llama().llama_model_default_params();
    params.n_gpu_layers = 0;
    params.vocab_only = true;
    llama_model* loaded = llama().llama_model_load_from_file(path.c_str(), params);
    if (!loaded) return fail("The local model's vocabulary could not be read.");
    cell.model = std::shared_ptr<llama_model>(loaded, ModelFree{});
    cell.path = path;
    cell.size = size;
    cell.modified = modified;
    return cell.model;
}

Result<std::size_t> count_tokens(const std::filesystem::path& path, std::string_view text) {
    const std::shared_ptr<llama_model> model = TRY(vocabulary(path));
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 2)) return fail("The text is too long to count.");
    // Read as Session::tokenize reads a prompt; asked for no room, the
    // tokenizer answers how many tokens it would have written.
    const std::int32_t n = llama().llama_tokenize(llama().llama_model_get_vocab(model.get()), text.data(),
                                                  static_cast<std::int32_t>(text.size()), nullptr, 0, false, true);
    if (n == INT32_MIN) return fail("The text is too long to count.");
    return static_cast<std::size_t>(n < 0 ? -static_cast<std::int64_t>(n) : n);
}

void run(LocalEngineConfig config, Receiver<Command> commands, Sender<Result<void>> ready,
         const LoadProgress& progress) {
    if (const auto& started = backend(); !started) {
        ready.send(fail(started.error()));
        return;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(config.model_path, ec)) {
        ready.send(fail("The local model file is missing."));
        return;
    }
    auto model_params = llama().llama_model_default_params();
    model_params.n_gpu_layers = 0;
    if (progress) {
        model_params.progress_callback = report_progress;
        model_params.progress_callback_user_data = const_cast<LoadProgress*>(&progress);
    }
    ModelPtr model(llama().llama_model_load_from_file(config.model_path.c_str(), model_params));
    if (!model) {
        ready.send(fail("The local model could not be loaded: llama.cpp could not read the file as a model"));
        return;
    }
    auto ctx_params = llama().llama_context_default_params();
    ctx_params.n_ctx = config.context_tokens;
    ctx_params.n_batch = LOGICAL_BATCH;
    ctx_params.n_threads = static_cast<std::int32_t>(config.threads);
    ctx_params.n_threads_batch = static_cast<std::int32_t>(config.threads);
    llama_context* context = llama().llama_init_from_model(model.get(), ctx_params);
    if (!context) {
        ready.send(fail("The local model context could not be opened: llama.cpp refused the context parameters"));
        return;
    }
    // Declared before the session, so the pool outlives the context.
    Threadpool pool(static_cast<int>(config.threads));
    const char* tmpl = llama().llama_model_chat_template(model.get(), nullptr);
    if (!tmpl) {
        llama().llama_free(context);
        ready.send(fail("The local model has no chat template."));
        return;
    }
    Session session(context, model.get(), tmpl);
    if (pool.get()) llama().llama_attach_threadpool(context, pool.get(), nullptr);
    ready.send({});

    while (auto command = commands.recv()) {
        if (std::holds_alternative<Command::Shutdown>(command->body)) break;
        if (auto* g = std::get_if<Command::Generate>(&command->body)) {
            const auto started = Clock::now();
            Result<LocalGeneration> result = [&]() -> Result<LocalGeneration> {
                const auto* cancelled = g->cancelled.get();
                const auto prepared = TRY(session.prepare(g->prompt, true, cancelled));
                auto decoded = TRY(session.decode_loop(prepared.token_count, g->max_tokens, g->grammar, g->stop,
                                                       &g->events, cancelled, g->sampling));
                LocalGeneration out;
                out.text = std::move(decoded.text);
                out.first_token_ms = decoded.first_token_ms;
                out.completion_tokens = decoded.count;
                out.prompt_tokens = static_cast<std::uint32_t>(prepared.token_count);
                out.reused_prefix_tokens = static_cast<std::uint32_t>(prepared.prefix_len);
                out.total_ms = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
                return out;
            }();
            g->events.send(GenerateEvent{GenerateEvent::Done{std::move(result)}});
        } else if (auto* c = std::get_if<Command::Classify>(&command->body)) {
            c->reply.send(session.classify(c->prompt, c->labels));
        } else if (auto* w = std::get_if<Command::Warm>(&command->body)) {
            w->reply.send(session.warm(w->prompt));
        }
    }
    if (pool.get()) llama().llama_detach_threadpool(context);
}

namespace {

void* worker_entry(void* raw) {
    std::unique_ptr<WorkerArgs> args(static_cast<WorkerArgs*>(raw));
    set_current_thread_name("talix-tumbler");
    try {
        run(std::move(args->config), std::move(args->commands), std::move(args->ready), args->progress);
    } catch (...) {
        // The engine stays in place and answers "has stopped" from now on.
    }
    return nullptr;
}

// SHARED: the engine currently offered to callers. Lock order: SHARED, then
// a replaced engine's command lock, then its worker lock.
struct SharedCell {
    PoisonableMutex mutex;
    std::optional<std::pair<LocalEngineConfig, std::shared_ptr<LocalEngine>>> current;
};

SharedCell& shared_cell() {
    static SharedCell cell;
    return cell;
}

}  // namespace
}  // namespace enabled

LocalEngine::LocalEngine(std::string model_id, Sender<Command> commands, std::unique_ptr<Worker> worker)
    : m_model_id(std::move(model_id)), m_commands(std::move(commands)), m_worker(std::move(worker)) {}

LocalEngine::~LocalEngine() {
    {
        std::lock_guard lock(m_commands_mutex);
        m_commands.send(Command{Command::Shutdown{}});
        m_commands = Sender<Command>();
    }
    std::lock_guard lock(m_worker_mutex);
    if (m_worker) {
        pthread_join(m_worker->thread, nullptr);
        m_worker.reset();
    }
}

Result<std::shared_ptr<LocalEngine>> LocalEngine::start(const LocalEngineConfig& config, LoadProgress progress) {
    auto [command_tx, command_rx] = make_channel<Command>();
    auto [ready_tx, ready_rx] = make_channel<Result<void>>();
    auto args = std::make_unique<enabled::WorkerArgs>(
        enabled::WorkerArgs{config, std::move(command_rx), std::move(ready_tx), std::move(progress)});

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES);
    auto worker = std::make_unique<Worker>();
    const int rc = pthread_create(&worker->thread, &attr, enabled::worker_entry, args.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail("Unable to start the local model thread.");
    args.release();  // the thread owns it now

    std::optional<Result<void>> ready;
    const auto status = ready_rx.recv_for(LOAD_LIMIT, ready);
    if (status != RecvStatus::value) {
        // A late worker finds the command channel closed and ends by itself.
        pthread_detach(worker->thread);
        return fail("The local model did not finish loading in time.");
    }
    if (!*ready) {
        pthread_join(worker->thread, nullptr);
        return fail(ready->error());
    }
    return std::shared_ptr<LocalEngine>(new LocalEngine(config.model_id, std::move(command_tx), std::move(worker)));
}

Result<std::shared_ptr<LocalEngine>> LocalEngine::shared(const LocalEngineConfig& config, LoadProgress progress) {
    auto& cell = enabled::shared_cell();
    auto guard = TRY(cell.mutex.lock("The local model runtime is unavailable."));
    if (cell.current && cell.current->first == config) return cell.current->second;
    auto engine = TRY(start(config, std::move(progress)));
    // Dropping the cell's handle to the previous engine shuts it down and
    // joins it here, under the lock, after the new model is resident.
    if (cell.current) {
        cell.current->second = engine;
        cell.current->first = config;
    } else {
        cell.current.emplace(config, engine);
    }
    return engine;
}

void LocalEngine::release_shared() {
    auto& cell = enabled::shared_cell();
    auto guard = cell.mutex.lock("The local model runtime is unavailable.");
    if (!guard) return;
    cell.current.reset();  // the last handle shuts the worker down and joins it here
}

std::optional<LocalEngineConfig> LocalEngine::shared_config() {
    auto& cell = enabled::shared_cell();
    auto guard = cell.mutex.lock("The local model runtime is unavailable.");
    if (!guard || !cell.current) return std::nullopt;
    return cell.current->first;
}

Result<std::size_t> count_tokens(const std::filesystem::path& model_path, std::string_view text) {
    return enabled::count_tokens(model_path, text);
}

Result<ModelProbe> probe_in_this_process(const std::filesystem::path& path, const LoadProgress& progress) {
    return enabled::probe(path, progress);
}

std::uint64_t model_memory_need(std::uint64_t file_bytes) { return file_bytes + file_bytes / 10 + (256ULL << 20); }

std::optional<std::uint64_t> available_memory_bytes() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return value * 1024;
    }
    return std::nullopt;
}

Result<void> LocalEngine::send(Command command) {
    std::lock_guard lock(m_commands_mutex);
    if (!m_commands.send(std::move(command))) return fail("The local model runtime has stopped.");
    return {};
}

namespace {

Clock::duration limit_of(std::uint64_t seconds) { return std::chrono::seconds(std::max<std::uint64_t>(seconds, 1)); }

}  // namespace

Result<void> LocalEngine::warm(const LocalPrompt& prompt, std::uint64_t limit_seconds) {
    auto [tx, rx] = make_channel<Result<void>>();
    TRY(send(Command{Command::Warm{prompt, std::move(tx)}}));
    std::optional<Result<void>> reply;
    if (rx.recv_for(limit_of(limit_seconds), reply) != RecvStatus::value) return fail("The local model timed out.");
    return std::move(*reply);
}

Result<std::string> LocalEngine::classify(const LocalPrompt& prompt, const std::vector<std::string>& labels,
                                          std::uint64_t limit_seconds) {
    auto [tx, rx] = make_channel<Result<std::string>>();
    TRY(send(Command{Command::Classify{prompt, labels, std::move(tx)}}));
    std::optional<Result<std::string>> reply;
    if (rx.recv_for(limit_of(limit_seconds), reply) != RecvStatus::value) return fail("The local model timed out.");
    return std::move(*reply);
}

Result<LocalGeneration> LocalEngine::generate(const LocalPrompt& prompt, std::uint32_t max_tokens,
                                              std::optional<std::string> grammar, StopRule stop,
                                              std::uint64_t limit_seconds,
                                              const std::function<void(std::string_view)>& on_text,
                                              const GenerationCheck& check, const Sampling& sampling) {
    auto [tx, rx] = make_channel<GenerateEvent>();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    TRY(send(Command{
        Command::Generate{prompt, std::move(grammar), std::move(stop), max_tokens, std::move(tx), cancelled, sampling}}));
    // The worker stops at its next token; its remaining events go nowhere
    // once the receiver is gone.
    const auto stopped = [&](std::string error) -> Result<LocalGeneration> {
        cancelled->store(true);
        return fail(std::move(error));
    };
    const auto limit = limit_of(limit_seconds);
    const auto wait = check ? std::min<Clock::duration>(limit, GENERATION_CHECK_INTERVAL) : limit;
    auto last_event = Clock::now();
    // The first piece is always looked at: a Stop that came while the
    // prompt was read ends the call before any text reaches the caller.
    Clock::time_point last_asked{};
    for (;;) {
        std::optional<GenerateEvent> event;
        const auto status = rx.recv_for(wait, event);
        // Throttled, so a fast model does not turn every token into a store read.
        if (check && Clock::now() - last_asked >= GENERATION_CHECK_INTERVAL) {
            last_asked = Clock::now();
            if (auto verdict = check(); !verdict) return stopped(std::move(verdict.error()));
        }
        if (status == RecvStatus::timed_out && Clock::now() - last_event < limit) continue;
        if (status != RecvStatus::value) return stopped("The local model timed out.");
        last_event = Clock::now();
        if (auto* text = std::get_if<GenerateEvent::Text>(&event->event)) {
            if (on_text) on_text(text->piece);
            continue;
        }
        return std::move(std::get<GenerateEvent::Done>(event->event).result);
    }
}

std::uint32_t threads_for_cores(std::uint32_t physical_cores) {
    return std::clamp<std::uint32_t>(physical_cores > 0 ? physical_cores - 1 : 0, 1, 8);
}

std::uint32_t physical_core_count(const std::filesystem::path& cpu_root, const std::vector<int>& cpus) {
    const auto read_id = [&](int cpu, const char* name) -> std::optional<long> {
        std::ifstream in(cpu_root / ("cpu" + std::to_string(cpu)) / "topology" / name);
        long value = 0;
        if (!(in >> value)) return std::nullopt;
        return value;
    };
    std::set<std::pair<long, long>> cores;
    for (const int cpu : cpus) {
        const auto package = read_id(cpu, "physical_package_id");
        const auto core = read_id(cpu, "core_id");
        if (!package || !core) return static_cast<std::uint32_t>(cpus.size());
        cores.emplace(*package, *core);
    }
    return static_cast<std::uint32_t>(cores.size());
}

std::uint32_t default_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 4;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    if (cpus.empty()) return 4;
    return threads_for_cores(physical_core_count("/sys/devices/system/cpu", cpus));
}

Result<std::shared_ptr<LocalEngine>> shared(const std::filesystem::path& workspace_root) {
    const auto config = TRY(active_config(workspace_root));
    TRY(switch_shared(config));
    return LocalEngine::shared(config);
}

std::optional<std::optional<std::filesystem::path>> loaded_backends_dir() {
    auto& cell = enabled::backends_dir_cell();
    std::lock_guard lock(cell.mutex);
    return cell.value;
}

}  // namespace talix::ruvek::local_engine
