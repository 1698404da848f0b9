// The turn runner: checks, launch, the four helper threads, the output loop,
// the wind-down and the outcome table.
#include "runtime_agents/turn_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "accounts/account_authority.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "host_process/host_process.h"
#include "process/lossy_utf8.h"
#include "runtime_agents/environment.h"
#include "runtime_agents/guidance/guidance.h"
#include "runtime_agents/runner.h"
#include "runtime_agents/runner/notices.h"
#include "runtime_agents/runner/text.h"
#include "runtime_agents/runner/thinking_display.h"
#include "runtime_agents/runner/turn_mapper.h"
#include "storage/sqlite.h"
#include "velmarr/backends/cli_runtime.h"

namespace talix::runtime_agents::runner {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view ACCOUNT_CHANGED = "The TALIX OS account on this computer changed, so this turn was stopped.";
constexpr std::string_view RUNNER_CHILD_POISONED = "The turn's process handle is unusable.";
constexpr auto OUTPUT_POLL = 100ms;
constexpr auto WATCHDOG_POLL = 100ms;
constexpr auto EXIT_POLL = 25ms;
constexpr auto WIND_DOWN_WAIT = 10s;
// Whole seconds after the tool's exit before output still arriving is given
// up (the runner) and the group is killed (the watchdog).
constexpr auto RUNNER_EXIT_GRACE = 4s;
constexpr auto WATCHDOG_EXIT_GRACE = 2s;

store::TerminalUpdate cancelled_update(std::string_view detail) {
    store::TerminalUpdate update;
    update.state = "cancelled";
    update.detail = std::string(detail);
    return update;
}

struct Output {
    enum class Stream { out, err, out_overlong };
    Stream stream;
    std::string bytes;
};

// The unbounded multi-producer queue between the readers and the runner; it
// reports disconnection once every sender has gone and the queue is empty.
class OutputChannel {
public:
    explicit OutputChannel(int senders) : m_senders(senders) {}

    // False once the receiver has gone.
    bool send(Output output) {
        {
            std::lock_guard lock(m_lock);
            if (m_receiver_gone) return false;
            m_items.push_back(std::move(output));
        }
        m_ready.notify_one();
        return true;
    }
    void drop_sender() {
        {
            std::lock_guard lock(m_lock);
            --m_senders;
        }
        m_ready.notify_one();
    }
    enum class Received { item, timeout, disconnected };
    Received receive(Output& out, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_lock);
        if (!m_ready.wait_for(lock, timeout, [&] { return !m_items.empty() || m_senders <= 0; }))
            return Received::timeout;
        if (m_items.empty()) return Received::disconnected;
        out = std::move(m_items.front());
        m_items.pop_front();
        return Received::item;
    }
    void drop_receiver() {
        std::lock_guard lock(m_lock);
        m_receiver_gone = true;
        m_items.clear();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<Output> m_items;
    int m_senders;
    bool m_receiver_gone = false;
};

struct DoneSignal {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
};

// Polls the child's exit without blocking; a poisoned lock or a wait error
// count as not seen.
std::optional<process::ExitStatus> poll_exit(const RunningTurn& turn) {
    auto child = turn.child->lock(RUNNER_CHILD_POISONED);
    if (!child) return std::nullopt;
    auto polled = (**child).try_wait();
    if (!polled || !*polled) return std::nullopt;
    return **polled;
}

// Removes the registry entry however run_turn leaves.
class Unregister {
public:
    Unregister(std::string owner, std::string turn_id) : m_owner(std::move(owner)), m_turn_id(std::move(turn_id)) {}
    ~Unregister() { (void)unregister_turn(m_owner, m_turn_id); }
    Unregister(const Unregister&) = delete;
    Unregister& operator=(const Unregister&) = delete;

private:
    std::string m_owner;
    std::string m_turn_id;
};

bool starts_with_talix(std::string_view entry) {
    const auto name = entry.substr(0, entry.find('='));
    return process::lossy_utf8(name).starts_with("TALIX_");
}

// Joins a thread if it started; helper threads end on their own.
void join_if(std::thread& thread) {
    if (thread.joinable()) thread.join();
}

template <class F>
std::optional<std::thread> try_thread(F fn) {
    try {
        return std::thread(std::move(fn));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace

FdLineReader::FdLineReader(int fd, std::size_t capacity) : m_fd(fd), m_buffer(capacity == 0 ? 1 : capacity, '\0') {}

bool FdLineReader::fill() {
    if (m_begin < m_end) return true;
    for (;;) {
        const ssize_t got = ::read(m_fd, m_buffer.data(), m_buffer.size());
        if (got > 0) {
            m_begin = 0;
            m_end = static_cast<std::size_t>(got);
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        return false;
    }
}

std::optional<std::string> FdLineReader::read_line(std::size_t limit, bool* overlong) {
    if (overlong != nullptr) *overlong = false;
    std::string kept;
    bool any = false;
    bool dropping = false;
    for (;;) {
        if (!fill()) {
            if (!any) return std::nullopt;
            return kept;
        }
        any = true;
        const std::string_view available(m_buffer.data() + m_begin, m_end - m_begin);
        const auto newline = available.find('\n');
        const std::size_t take = newline == std::string_view::npos ? available.size() : newline + 1;
        if (!dropping) {
            const std::size_t room = limit > kept.size() ? limit - kept.size() : 0;
            kept.append(available.substr(0, std::min(room, take)));
            if (take > room) {
                dropping = true;
                if (overlong != nullptr) *overlong = true;
            }
        }
        m_begin += take;
        if (newline != std::string_view::npos) return kept;
        if (!dropping && kept.size() >= limit && (kept.empty() || kept.back() != '\n')) {
            // The kept part is full: the rest of the line is thrown away.
            dropping = true;
            if (overlong != nullptr) *overlong = true;
        }
    }
}

std::optional<std::string> read_bounded_line(FdLineReader& reader, std::size_t limit) {
    return reader.read_line(limit);
}

bool codex_guidance_in_prompt(std::string_view executable) {
    const std::string extension = std::filesystem::path(std::string(executable)).extension().string();
    return unicode::equals_ignoring_ascii_case(extension, ".bat") ||
           unicode::equals_ignoring_ascii_case(extension, ".cmd");
}

std::string turn_prompt_text(std::string_view stored_text) {
    std::string prompt(TURN_HEADER);
    prompt += RAW_MESSAGE_SEPARATOR;
    prompt += stored_text;
    return prompt;
}

TurnOutcome run_turn(const std::shared_ptr<RuntimeAgentsEnv>& env, const store::TurnRecord& turn) {
    // ---- 1. checks before launch
    auto opened = env->open_db();
    if (!opened) return std::string("TALIX OS could not open its database for this turn.");
    storage::Connection& database = *opened;

    auto authority = accounts::authority::current(database);
    if (!authority || !*authority || (**authority).owner_account_ref != turn.owner_account_ref)
        return cancelled_update(ACCOUNT_CHANGED);

    auto loaded = store::load_agent(database, turn.owner_account_ref, turn.agent_id);
    if (!loaded || !*loaded || (**loaded).state != "connected")
        return cancelled_update(store::AGENT_DISCONNECTED_TURN_MESSAGE);
    const store::AgentRecord agent = **loaded;

    const bool codex = agent.runtime_id == "codex";
    if (!codex && agent.runtime_id != "claude") return std::string("This runtime is not supported for phone agents yet.");
    const std::string label(runtime_product(agent.runtime_id));

    const std::optional<std::string> executable = codex ? env->resolve_codex() : env->resolve_claude();
    if (!executable) return label + " is not installed on this computer.";

    auto stored_prompt = store::turn_prompt(database, turn.owner_account_ref, turn.turn_id);
    if (!stored_prompt || !*stored_prompt) return std::string("TALIX OS could not read this message.");
    if (stored_prompt->value().empty())
        return "This message was already handed to " + label + " once; it will not be sent twice.";

    std::optional<std::string> resumed;
    if (auto session = store::thread_session(database, turn.owner_account_ref, turn.agent_id, turn.conversation_id);
        session && *session && velmarr::cli_runtime::valid_native_session_id(**session))
        resumed = **session;

    const std::filesystem::path home = env->home;
    const std::filesystem::path folder =
        velmarr::cli_runtime::paired_agent_working_directory(home, agent.working_directory);
    if (!agent.working_directory) {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
    }
    if (std::error_code error; !std::filesystem::is_directory(folder, error))
        return "The agent's working folder " + folder.string() + " is missing on this computer.";

    // ---- 2. prompt and instructions; 3. command line
    const std::string orientation_text =
        orientation(agent.display_name, env->host_label, agent.working_directory, agent.folder_name);
    std::string prompt = turn_prompt_text(**stored_prompt);
    std::vector<std::string> arguments;
    if (codex) {
        std::string instructions = guidance::codex_developer_instructions(orientation_text, env->turn_time_limit);
        if (codex_guidance_in_prompt(*executable)) {
            prompt = instructions + "\n\n" + prompt;
            arguments = velmarr::cli_runtime::paired_codex_turn_args(resumed, std::nullopt);
        } else {
            arguments = velmarr::cli_runtime::paired_codex_turn_args(resumed, instructions);
        }
    } else {
        const std::optional<std::string> child_home =
            env->set_home ? std::optional<std::string>(home.string()) : std::nullopt;
        const bool thinking = claude_supports_thinking_display(*executable, env->path_override, child_home);
        arguments = velmarr::cli_runtime::paired_agent_turn_args_with(
            resumed, guidance::system_prompt(orientation_text, env->turn_time_limit), thinking);
    }

    // ---- 4. launch and registration
    process::Command command = host_process::host_command_with_path(
        *executable, env->path_override ? std::optional<std::string_view>(*env->path_override) : std::nullopt);
    if (env->path_override) command.env("PATH", *env->path_override);
    if (env->set_home) command.env("HOME", home.string());
    for (const std::string& entry : command.child_environment())
        if (starts_with_talix(entry)) command.env_remove(entry.substr(0, entry.find('=')));
    command.env_remove("CLAUDECODE");
    command.args(arguments).current_dir(folder.string());
    command.set_stdin(process::Stdio::pipe())
        .set_stdout(process::Stdio::pipe())
        .set_stderr(process::Stdio::pipe());
    const std::string start_failure = label + " could not start on this computer.";
    auto spawned = command.spawn();
    if (!spawned) return start_failure;
    UniqueFd child_stdin = spawned->take_stdin();
    UniqueFd child_stdout = spawned->take_stdout();
    UniqueFd child_stderr = spawned->take_stderr();
    const RunningTurn running = RunningTurn::for_child(std::move(*spawned));
    (void)register_turn(turn.owner_account_ref, turn.turn_id, running);
    const Unregister unregister(turn.owner_account_ref, turn.turn_id);

    // A store failure here is not a cancel: nobody else will end the row, so
    // the run stops the group and reports that the tool could not start
    // (the row would otherwise stay running, holding one of the account's
    // two slots, until the next restart).
    bool start_not_recorded = false;
    auto started = store::mark_started(database, turn.owner_account_ref, turn.turn_id,
                                       static_cast<std::int64_t>(running.process_group));
    if (!started) {
        start_not_recorded = true;
        request_stop(running);
    } else if (!*started) {
        request_stop(running);
    }

    bool still_running = true;
    if (auto appended = store::append_event_if_running(database, turn.owner_account_ref, turn.turn_id,
                                                       json::Value{{"type", "status"}, {"status", "running"}});
        !appended || !*appended)
        still_running = false;
    notify_events();

    // ---- 5. helper threads
    auto channel = std::make_shared<OutputChannel>(2);
    auto done = std::make_shared<DoneSignal>();
    const Clock::time_point watchdog_start = Clock::now();
    const auto limit = env->turn_time_limit;

    auto prompt_fd = std::make_shared<UniqueFd>(std::move(child_stdin));
    auto writer = try_thread([prompt_fd, prompt = std::move(prompt)] {
        std::size_t written = 0;
        while (written < prompt.size()) {
            const ssize_t n = ::write(prompt_fd->get(), prompt.data() + written, prompt.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        prompt_fd->reset();
    });
    auto stderr_fd = std::make_shared<UniqueFd>(std::move(child_stderr));
    auto error_reader = try_thread([stderr_fd, channel] {
        FdLineReader reader(stderr_fd->get(), STDERR_LINE_LIMIT);
        while (auto line = read_bounded_line(reader, STDERR_LINE_LIMIT))
            if (!channel->send(Output{Output::Stream::err, std::move(*line)})) break;
        stderr_fd->reset();
        channel->drop_sender();
    });
    auto watchdog = try_thread([running, done, watchdog_start, limit] {
        std::optional<Clock::time_point> exit_seen;
        for (;;) {
            {
                std::unique_lock lock(done->lock);
                if (done->changed.wait_for(lock, WATCHDOG_POLL, [&] { return done->done; })) return;
            }
            if (Clock::now() - watchdog_start >= limit) {
                (void)mark_stop(running, StopMark::timed_out);
                kill_group(running.child, running.process_group);
                return;
            }
            if (!exit_seen && poll_exit(running)) exit_seen = Clock::now();
            if (exit_seen && Clock::now() - *exit_seen > WATCHDOG_EXIT_GRACE + 999ms) {
                kill_group(running.child, running.process_group);
                return;
            }
        }
    });
    auto stdout_fd = std::make_shared<UniqueFd>(std::move(child_stdout));
    auto output_reader = try_thread([stdout_fd, channel] {
        set_current_thread_name("talix-runtime-agent-stdout");
        FdLineReader reader(stdout_fd->get(), 8192);
        for (;;) {
            bool overlong = false;
            auto line = reader.read_line(STDOUT_LINE_LIMIT, &overlong);
            if (!line) break;
            Output output = overlong ? Output{Output::Stream::out_overlong, {}}
                                     : Output{Output::Stream::out, std::move(*line)};
            if (!channel->send(std::move(output))) break;
        }
        stdout_fd->reset();
        channel->drop_sender();
    });
    if (output_reader) output_reader->detach();
    if (error_reader) error_reader->detach();
    if (!output_reader) channel->drop_sender();
    if (!error_reader) channel->drop_sender();
    if (!writer || !error_reader || !watchdog) {
        // The run cannot be supervised without its helpers: stop the group
        // and end the turn as not started.
        start_not_recorded = true;
        (void)mark_stop(running, StopMark::requested);
        kill_group(running.child, running.process_group);
    }

    // ---- 6. output loop
    TurnMapper mapper(codex, turn.turn_id);
    std::optional<std::string> last_session = resumed;
    bool codex_signed_out = false;
    std::optional<Clock::time_point> exit_first_seen;
    const auto append_all = [&](const std::vector<json::Value>& events) {
        for (const json::Value& event : events) {
            auto appended = store::append_event_if_running(database, turn.owner_account_ref, turn.turn_id, event);
            if (!appended || !*appended) {
                still_running = false;
                break;
            }
        }
    };
    for (;;) {
        Output output;
        const auto received = channel->receive(output, OUTPUT_POLL);
        if (received == OutputChannel::Received::disconnected) break;
        if (received == OutputChannel::Received::timeout) {
            if (!exit_first_seen && poll_exit(running)) exit_first_seen = Clock::now();
            if (exit_first_seen && Clock::now() - *exit_first_seen > RUNNER_EXIT_GRACE + 999ms) break;
            continue;
        }
        if (output.stream == Output::Stream::out_overlong) {
            if (still_running) {
                append_all({notice("error", label + ": an output line over 32 MiB was skipped.")});
                notify_events();
            }
            continue;
        }
        if (output.stream == Output::Stream::err) {
            const std::string text = process::lossy_utf8(output.bytes);
            if (codex && codex_looks_signed_out(text)) codex_signed_out = true;
            if (!still_running) continue;
            if (auto item = stderr_notice_for(label, text)) {
                auto appended = store::append_event_if_running(database, turn.owner_account_ref, turn.turn_id, *item);
                if (appended && *appended)
                    notify_events();
                else
                    still_running = false;
            }
            continue;
        }
        const std::string decoded = process::lossy_utf8(output.bytes);
        const std::string_view line = unicode::trim_whitespace(decoded);
        if (line.empty()) continue;
        std::vector<json::Value> events = mapper.map_line(line);
        if (auto candidate = mapper.session_candidate();
            candidate && velmarr::cli_runtime::valid_native_session_id(*candidate) && candidate != last_session) {
            (void)store::store_thread_session(database, turn.owner_account_ref, turn.agent_id, turn.conversation_id,
                                              *candidate);
            last_session = *candidate;
        }
        if (still_running && !events.empty()) {
            append_all(events);
            notify_events();
        }
    }

    // ---- 7. winding down
    channel->drop_receiver();
    if (still_running) append_all(mapper.finish());
    if (writer) join_if(*writer);
    std::optional<process::ExitStatus> status;
    const Clock::time_point wait_until = Clock::now() + WIND_DOWN_WAIT;
    for (;;) {
        status = poll_exit(running);
        if (status || Clock::now() >= wait_until) break;
        std::this_thread::sleep_for(EXIT_POLL);
    }
    if (!status) {
        kill_group(running.child, running.process_group);
        status = poll_exit(running);
    }
    {
        std::lock_guard lock(done->lock);
        done->done = true;
    }
    done->changed.notify_all();
    if (watchdog) join_if(*watchdog);
    const StopMark mark = stop_mark(running);

    // ---- 8. outcome
    if (start_not_recorded) return start_failure;
    if (mark == StopMark::requested) return std::monostate{};
    if (mark == StopMark::timed_out) {
        if (limit >= 60s)
            return "This turn ran for more than " + std::to_string(limit.count() / 60) +
                   " minutes, so TALIX OS stopped it.";
        return std::string("This turn ran longer than TALIX OS allows, so it was stopped.");
    }
    const std::optional<std::string> runtime_error = mapper.runtime_error();
    const bool clean_exit = status && status->success();
    if (clean_exit && !runtime_error) {
        const std::optional<std::string> final_text = mapper.final_text();
        const std::string reply = final_text ? strip_turn_header(*final_text) : std::string();
        if (unicode::is_blank(reply)) return label + " finished without a reply.";
        store::TerminalUpdate update;
        update.state = "completed";
        update.final_text = reply;
        update.summary_state = std::string(summary_state(reply));
        update.events.push_back(json::Value{{"type", "summary"}, {"summaryState", *update.summary_state}});
        return update;
    }
    if (codex && (codex_signed_out || (runtime_error && codex_looks_signed_out(*runtime_error))))
        return label + " on this computer needs you to sign in again (run `codex login`).";
    if (!codex && runtime_error && looks_signed_out(*runtime_error))
        return label + " on this computer needs you to sign in again.";
    return label + " stopped before finishing this turn.";
}

}  // namespace talix::runtime_agents::runner
