#include "teams/model_catalog.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/unicode.h"
#include "host_process/host_process.h"
#include "process/child.h"
#include "process/command.h"
#include "teams/runtime_command.h"
#include "teams/state.h"
#include "velmarr/backends/models.h"

namespace talix::teams {

namespace {

std::atomic<int> g_running_readers{0};

// The bounded channel between the reader thread and the probe. Either end
// may leave; the other then stops at once (the reader at its next send, the
// probe at its next wait).
class ProbeChannel {
public:
    // Waits while the channel is full; false when the probe has left.
    bool send(json::Value value) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_receiver_gone || m_values.size() < PROBE_CHANNEL_CAPACITY; });
        if (m_receiver_gone) return false;
        m_values.push_back(std::move(value));
        m_changed.notify_all();
        return true;
    }
    void close_sender() {
        std::lock_guard lock(m_mutex);
        m_sender_gone = true;
        m_changed.notify_all();
    }
    void close_receiver() {
        std::lock_guard lock(m_mutex);
        m_receiver_gone = true;
        m_values.clear();
        m_changed.notify_all();
    }
    // The next value; none when the deadline passed or the reader ended.
    std::optional<json::Value> receive(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_until(lock, deadline, [&] { return !m_values.empty() || m_sender_gone; });
        if (m_values.empty()) return std::nullopt;
        json::Value value = std::move(m_values.front());
        m_values.pop_front();
        m_changed.notify_all();
        return value;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<json::Value> m_values;
    bool m_sender_gone = false;
    bool m_receiver_gone = false;
};

void reader_main(UniqueFd out, std::shared_ptr<ProbeChannel> channel) {
    const int fd = out.get();
    read_probe_lines([fd](char* buffer, std::size_t n) { return ::read(fd, buffer, n); },
                     [&channel](json::Value value) { return channel->send(std::move(value)); });
    out.reset();
    channel->close_sender();
    g_running_readers.fetch_sub(1);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Result<void> send_message(int fd, const json::Value& message) {
    if (!write_all(fd, message.dump())) return fail("Could not encode model discovery request.");
    if (!write_all(fd, "\n")) return fail("Could not send model discovery request.");
    return {};
}

json::Value model_list_request(std::int64_t id, const json::Value& cursor) {
    json::Value params = json::Value::object();
    params["cursor"] = cursor;
    params["includeHidden"] = false;
    params["limit"] = 100;
    json::Value message = json::Value::object();
    message["id"] = id;
    message["method"] = "model/list";
    message["params"] = std::move(params);
    return message;
}

bool has_id(const json::Value& value, std::int64_t expected) {
    if (!value.is_object()) return false;
    const auto it = value.find("id");
    if (it == value.end()) return false;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
    if (it->is_number_integer()) return it->get<std::int64_t>() == expected;
    return false;
}

// The exchange with a started server, up to the list or the first error.
Result<std::vector<TeamCatalogModel>> exchange(int input, ProbeChannel& channel) {
    json::Value initialize = json::Value::object();
    initialize["id"] = 1;
    initialize["method"] = "initialize";
    initialize["params"] = json::Value{{"clientInfo", json::Value{{"name", "talix-teams"}, {"version", "0.2.50"}}}};
    TRY(send_message(input, initialize));
    const auto deadline = std::chrono::steady_clock::now() + PROBE_DEADLINE;
    std::int64_t expected = 1;
    std::vector<TeamCatalogModel> models;
    while (true) {
        auto value = channel.receive(deadline);
        if (!value) return fail(std::string(DISCOVERY_TIMED_OUT));
        if (!has_id(*value, expected)) continue;
        if (value->contains("error")) return fail(std::string(DISCOVERY_REJECTED));
        if (expected == 1) {
            json::Value initialized = json::Value::object();
            initialized["method"] = "initialized";
            initialized["params"] = json::Value::object();
            TRY(send_message(input, initialized));
            TRY(send_message(input, model_list_request(2, nullptr)));
            expected = 2;
            continue;
        }
        const auto result = value->find("result");
        if (result == value->end()) return fail(std::string(DISCOVERY_NO_RESULT));
        if (!result->is_object() || !result->contains("data") || !(*result)["data"].is_array()) {
            return fail(std::string(DISCOVERY_NO_LIST));
        }
        for (auto& model : parse_team_model_page((*result)["data"])) models.push_back(std::move(model));
        const auto cursor = result->find("nextCursor");
        if (cursor == result->end() || !cursor->is_string()) return models;
        if (expected > MAX_MODEL_PAGES) return fail(std::string(DISCOVERY_PAGE_LIMIT));
        ++expected;
        TRY(send_message(input, model_list_request(expected, *cursor)));
    }
}

}  // namespace

const dispatcher::RecordTable& record_table(const TeamCatalogModel*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&TeamCatalogModel::id>("id", Presence::required),
        field<&TeamCatalogModel::label>("label", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"TeamCatalogModel", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const TeamModelCatalog*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&TeamModelCatalog::models>("models", Presence::required),
        field<&TeamModelCatalog::checked_at>("checkedAt", Presence::required),
        field<&TeamModelCatalog::detail>("detail", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"TeamModelCatalog", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void to_json(json::Ordered& out, const TeamModelCatalog& catalog) { out = dispatcher::to_ordered(catalog); }

std::vector<TeamCatalogModel> parse_team_model_page(const json::Value& data) {
    std::vector<TeamCatalogModel> out;
    if (!data.is_array()) return out;
    std::set<std::string> seen;
    for (const auto& entry : data) {
        if (!entry.is_object()) continue;
        if (const auto hidden = entry.find("hidden"); hidden != entry.end() && hidden->is_boolean() &&
                                                      hidden->get<bool>()) {
            continue;
        }
        auto id_value = entry.find("model");
        if (id_value == entry.end()) id_value = entry.find("id");
        if (id_value == entry.end() || !id_value->is_string()) continue;
        const std::string& id = id_value->get_ref<const std::string&>();
        const std::size_t id_length = unicode::trim_whitespace(id).size();
        if (id_length < 1 || id_length > 160) continue;
        if (!seen.insert(id).second) continue;
        std::string label = id;
        if (const auto name = entry.find("displayName"); name != entry.end() && name->is_string()) {
            const std::string& text = name->get_ref<const std::string&>();
            const std::size_t length = unicode::trim_whitespace(text).size();
            if (length >= 1 && length <= 240) label = text;
        }
        out.push_back(TeamCatalogModel{id, std::move(label)});
    }
    return out;
}

void read_probe_lines(const std::function<ssize_t(char*, std::size_t)>& read,
                      const std::function<bool(json::Value)>& send) {
    std::vector<char> buffer(PROBE_READ_BUFFER);
    std::size_t begin = 0;
    std::size_t end = 0;
    bool at_end = false;
    while (true) {
        // One line: bytes up to and including a line feed, at most one byte
        // beyond the limit.
        std::string line;
        bool complete = false;
        while (!complete && line.size() <= PROBE_MAX_LINE) {
            if (begin == end) {
                if (at_end) break;
                ssize_t n;
                do {
                    n = read(buffer.data(), buffer.size());
                } while (n < 0 && errno == EINTR);
                if (n <= 0) {
                    if (n < 0) return;
                    at_end = true;
                    break;
                }
                begin = 0;
                end = static_cast<std::size_t>(n);
            }
            const std::size_t room = PROBE_MAX_LINE + 1 - line.size();
            std::size_t take = std::min(end - begin, room);
            const char* start = buffer.data() + begin;
            if (const void* lf = std::memchr(start, '\n', take); lf != nullptr) {
                take = static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
                complete = true;
            }
            line.append(start, take);
            begin += take;
        }
        if (line.empty()) return;
        if (line.size() > PROBE_MAX_LINE) return;
        auto value = json::parse_strict(line);
        if (!value) {
            if (!complete) return;
            continue;
        }
        if (!send(std::move(*value))) return;
        if (!complete) return;
    }
}

int running_probe_readers() { return g_running_readers.load(); }

Result<std::vector<TeamCatalogModel>> probe_team_model_catalog() {
    const auto codex = resolve_team_runtime_binary(RUNTIME_CODEX);
    if (!codex) return fail(std::string(CODEX_NOT_INSTALLED));
    process::Command command = host_process::host_command(*codex);
    command.args({"app-server", "--stdio"});
    command.set_stdin(process::Stdio::pipe());
    command.set_stdout(process::Stdio::pipe());
    command.set_stderr(process::Stdio::null());
    auto child = command.spawn();
    if (!child) return fail(std::string(DISCOVERY_COULD_NOT_START));
    UniqueFd input = child->take_stdin();
    UniqueFd output = child->take_stdout();
    // Whatever happens below, the server's whole group is killed and reaped
    // and the channel closed, so nothing it started keeps the pipe open.
    auto channel = std::make_shared<ProbeChannel>();
    struct Finish {
        process::Child& child;
        UniqueFd& input;
        ProbeChannel& channel;
        ~Finish() {
            channel.close_receiver();
            input.reset();
            (void)child.kill_group();
        }
    } finish{*child, input, *channel};
    if (input.get() < 0) return fail("Runtime discovery has no input pipe.");
    if (output.get() < 0) return fail("Runtime discovery has no output pipe.");
    try {
        g_running_readers.fetch_add(1);
        std::thread reader(reader_main, std::move(output), channel);
        reader.detach();
    } catch (const std::system_error&) {
        g_running_readers.fetch_sub(1);
        return fail(std::string(DISCOVERY_COULD_NOT_START));
    }
    return exchange(input.get(), *channel);
}

TeamModelCatalog team_model_catalog() {
    TeamModelCatalog catalog;
    auto models = probe_team_model_catalog();
    if (models && !models->empty()) {
        std::vector<velmarr::DiscoveredModel> discovered;
        for (const auto& model : *models) discovered.push_back({model.id, model.label});
        velmarr::record_discovered_codex_models(discovered);
        catalog.models = std::move(*models);
        catalog.detail = std::string(CATALOG_LISTED);
    } else {
        catalog.detail = std::string(CATALOG_UNAVAILABLE);
    }
    catalog.checked_at = now();
    return catalog;
}

}  // namespace talix::teams
