#include "ruvek/runtime_provider/codex_discovery.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "process/command.h"
#include "ruvek/runtime_provider/failure_words.h"
#include "ruvek/runtime_provider/records.h"

namespace talix::ruvek::runtime_provider {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The longest line one read takes: 4 MiB + 1, which alone passes the cap.
constexpr std::size_t LONGEST_LINE = DISCOVERY_OUTPUT_CAP + 1;

std::string message(const json::Value& value) {
    // Built here from plain strings, booleans and integers; json::Value
    // keeps the keys sorted, and dump() is exact for such values.
    return value.dump() + "\n";
}

std::string model_page(std::int64_t id, const std::optional<std::string>& cursor) {
    json::Value params = {{"includeHidden", false}, {"limit", 100}};
    if (cursor) params["cursor"] = *cursor;
    return message({{"id", id}, {"method", "model/list"}, {"params", params}});
}

// Lines from the reader thread to the conversation: at most 32 waiting.
class LineQueue {
public:
    // Blocks while full; false when the receiver is gone.
    bool push(std::string line) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_lines.size() < DISCOVERY_QUEUE_LINES || m_receiver_gone; });
        if (m_receiver_gone) return false;
        m_lines.push_back(std::move(line));
        m_changed.notify_all();
        return true;
    }
    void close_sender() {
        std::lock_guard lock(m_mutex);
        m_sender_done = true;
        m_changed.notify_all();
    }
    void drop_receiver() {
        std::lock_guard lock(m_mutex);
        m_receiver_gone = true;
        m_lines.clear();
        m_changed.notify_all();
    }
    enum class Pop { line, empty, closed };
    Pop pop_for(std::chrono::milliseconds wait, std::string& out) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, wait, [&] { return !m_lines.empty() || m_sender_done; });
        if (!m_lines.empty()) {
            out = std::move(m_lines.front());
            m_lines.pop_front();
            m_changed.notify_all();
            return Pop::line;
        }
        return m_sender_done ? Pop::closed : Pop::empty;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    bool m_sender_done = false;
    bool m_receiver_gone = false;
};

void read_lines(UniqueFd fd, LineQueue& queue) {
    std::string pending;
    std::size_t total = 0;
    char buffer[8192];
    bool at_end = false;
    for (;;) {
        // Hand over every complete line (or a 4 MiB + 1 piece) already read.
        for (;;) {
            auto newline = pending.find('\n');
            std::size_t length;
            if (newline != std::string::npos && newline < LONGEST_LINE) length = newline + 1;
            else if (pending.size() >= LONGEST_LINE) length = LONGEST_LINE;
            else if (at_end && !pending.empty()) length = pending.size();
            else break;
            total += length;
            if (total > DISCOVERY_OUTPUT_CAP) {
                queue.close_sender();
                return;
            }
            if (!queue.push(pending.substr(0, length))) {
                queue.close_sender();
                return;
            }
            pending.erase(0, length);
        }
        if (at_end) break;
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            at_end = true;
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
    fd.reset();
    queue.close_sender();
}

bool write_message(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string CodexDiscoveryConversation::start() const {
    return message({{"id", 1}, {"method", "initialize"},
                    {"params", {{"clientInfo", {{"name", "talix-inference"}, {"version", "1"}}}}}});
}

Result<CodexDiscoveryConversation::Step> CodexDiscoveryConversation::on_line(std::string_view line) {
    auto parsed = json::parse_strict(line);
    if (!parsed) return fail("Malformed runtime discovery");
    const json::Value& value = *parsed;
    Step step;
    if (!value.is_object()) return step;
    auto id_member = value.find("id");
    // Only JSON integers of 0 or more count; notifications and the tool's
    // own requests fall through here.
    if (id_member == value.end() || !id_member->is_number_unsigned()) return step;
    const std::uint64_t id = id_member->get<std::uint64_t>();
    const bool has_error = value.contains("error");
    const json::Value* result = nullptr;
    if (auto it = value.find("result"); it != value.end()) result = &*it;

    if (id == 1) {
        if (has_error) return fail("Runtime initialization failed");
        step.writes.push_back(message({{"method", "initialized"}, {"params", json::Value::object()}}));
        step.writes.push_back(message({{"id", 2}, {"method", "account/read"}, {"params", {{"refreshToken", false}}}}));
        return step;
    }
    if (id == 2) {
        m_has_account = false;
        m_result.account = nullptr;
        if (result && result->is_object()) {
            if (auto account = result->find("account"); account != result->end() && account->is_object()) {
                m_result.account = *account;
                m_has_account = true;
            }
        }
        if (!m_has_account || !m_result.account.contains("type") || m_result.account["type"] != "chatgpt")
            return fail(codex_sign_in_refusal(m_result.account));
        step.writes.push_back(model_page(m_page_id, std::nullopt));
        return step;
    }
    if (id != static_cast<std::uint64_t>(m_page_id)) return step;
    if (has_error) return fail("Runtime model discovery failed");
    const json::Value* data = nullptr;
    if (result && result->is_object())
        if (auto it = result->find("data"); it != result->end()) data = &*it;
    if (!data || !data->is_array()) return fail("Runtime catalog is malformed");
    for (const json::Value& entry : *data) {
        if (!entry.is_object()) continue;
        std::optional<std::string> model_id;
        if (auto it = entry.find("model"); it != entry.end() && it->is_string()) model_id = it->get<std::string>();
        else if (auto id_it = entry.find("id"); id_it != entry.end() && id_it->is_string()) model_id = id_it->get<std::string>();
        if (!model_id || !valid_model(*model_id)) continue;
        std::string label = *model_id;
        if (auto it = entry.find("displayName"); it != entry.end() && it->is_string()) label = it->get<std::string>();
        m_result.models.push_back(model_catalog::ProviderModel::discovered(*model_id, std::move(label), "runtime"));
    }
    auto cursor = result->find("nextCursor");
    if (cursor == result->end() || !cursor->is_string()) {
        if (!m_has_account) return fail("Missing runtime account");
        step.complete = true;
        return step;
    }
    ++m_page_id;
    if (m_page_id > LAST_MODEL_PAGE_ID) return fail("Runtime catalog exceeded page limit");
    step.writes.push_back(model_page(m_page_id, cursor->get<std::string>()));
    return step;
}

Result<CodexDiscovery> codex_discovery(const fs::path& executable, const fs::path& private_dir, const Guard& guard) {
    if (guard) TRY(guard());
    process::Command command = runtime_command(executable, std::nullopt, std::nullopt, std::nullopt);
    command.args({"app-server", "--stdio"});
    command.current_dir(private_dir.string());
    command.set_stdin(process::Stdio::pipe());
    command.set_stdout(process::Stdio::pipe());
    command.set_stderr(process::Stdio::null());
    auto spawned = command.spawn();
    if (!spawned) return fail("Codex is not installed");
    OwnedChild owned(std::move(*spawned));
    UniqueFd input = owned.child().take_stdin();
    if (!input) return fail("Missing discovery input");
    UniqueFd output = owned.child().take_stdout();
    if (!output) return fail("Missing discovery output");

    auto queue = std::make_shared<LineQueue>();
    std::thread reader;
    try {
        reader = std::thread([queue, fd = std::move(output)]() mutable { read_lines(std::move(fd), *queue); });
    } catch (const std::system_error&) {
        return fail(std::string(RUN_THREAD_FAILED));
    }
    // The clean-up order: the child (which closes its output and frees a
    // reader in read), our input, the queue's receiving end (which frees a
    // reader waiting on a full queue), then the join.
    auto finish = [&](Result<CodexDiscovery> outcome) {
        owned.stop();
        input.reset();
        queue->drop_receiver();
        reader.join();
        return outcome;
    };

    CodexDiscoveryConversation conversation;
    if (!write_message(input.get(), conversation.start())) return finish(fail("Runtime discovery input failed"));
    const auto deadline = Clock::now() + DISCOVERY_DEADLINE;
    for (;;) {
        if (guard) {
            if (auto checked = guard(); !checked) return finish(fail(checked.error()));
        }
        if (Clock::now() >= deadline) return finish(fail("Runtime discovery timed out"));
        std::string line;
        const auto popped = queue->pop_for(RUN_POLL_INTERVAL, line);
        if (popped == LineQueue::Pop::empty) continue;
        if (popped == LineQueue::Pop::closed) return finish(fail("Runtime discovery ended before completion"));
        auto step = conversation.on_line(line);
        if (!step) return finish(fail(step.error()));
        for (const std::string& text : step->writes)
            if (!write_message(input.get(), text)) return finish(fail("Runtime discovery input failed"));
        if (step->complete) return finish(conversation.take_result());
    }
}

}  // namespace talix::ruvek::runtime_provider
