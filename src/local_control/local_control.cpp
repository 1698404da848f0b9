#include "local_control/local_control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "local_control/dispatch.h"
#include "local_control/request/request.h"

namespace talix::local_control {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view LISTENER_THREAD = "talix-local-control";
constexpr std::string_view REQUEST_THREAD = "talix-local-control-request";

Error os_failure(int error) { return fail(files::describe_os_error(error)); }

Result<struct stat> lstat_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return os_failure(errno);
    return st;
}

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

Result<sockaddr_un> address_of(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof(address.sun_path)) return os_failure(ENAMETOOLONG);
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

// True when a server answers on the socket at `path`.
bool socket_answers(const fs::path& path) {
    auto address = address_of(path);
    if (!address) return false;
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0;
}

// One accepted connection and its thread. `fd` is closed by the thread when
// it is done; stop() cuts the reads of those not done yet.
struct Connection {
    std::jthread thread;
    int fd = -1;
    bool done = false;
    bool line_read = false;  // its whole request line is in
    bool evicted = false;    // cut to make room; no longer counted
};

class Listener {
public:
    Listener(UniqueFd socket, UniqueFd wake, dispatcher::AppHandle& app)
        : m_socket(std::move(socket)), m_wake(std::move(wake)), m_app(app) {}

    void run() {
        pollfd fds[2] = {{m_socket.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
        while (!m_stopping.load()) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0) continue;
            if (fds[1].revents != 0) break;
            if ((fds[0].revents & POLLIN) == 0) continue;
            UniqueFd accepted(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!accepted) continue;
            serve(std::move(accepted));
        }
    }

    void start_thread() {
        m_thread = start_named_thread(std::string(LISTENER_THREAD), [this] { run(); });
    }

    void stop() {
        m_stopping.store(true);
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_wake.get(), &one, sizeof one);
        if (m_thread.joinable()) m_thread.join();
        std::list<Connection> connections;
        {
            std::lock_guard lock(m_mutex);
            for (auto& connection : m_connections) {
                if (!connection.done) ::shutdown(connection.fd, SHUT_RDWR);
            }
            connections.splice(connections.end(), m_connections);
        }
        for (auto& connection : connections) {
            if (connection.thread.joinable()) connection.thread.join();
        }
    }

private:
    void serve(UniqueFd accepted) {
        std::lock_guard lock(m_mutex);
        reap_locked();
        // Idle or dripping clients must not shut the owner out: when every
        // slot is taken, the oldest connection still without a whole request
        // line gives way (its read is cut and it ends on its own). When every
        // one is past its read, the new connection is closed unanswered.
        if (m_active >= MAX_CONNECTIONS && !evict_oldest_unread_locked()) return;
        auto& connection = m_connections.emplace_back();
        connection.fd = accepted.get();
        ++m_active;
        try {
            connection.thread = start_named_thread(
                std::string(REQUEST_THREAD), [this, &connection, fd = accepted.release()] {
                    handle(
                        UniqueFd(fd), m_app, [this, &connection] { finished(connection); },
                        [this, &connection] { return line_read(connection); });
                });
        } catch (const std::exception&) {
            --m_active;
            m_connections.pop_back();
        }
    }

    // m_connections is in accept order, so the first match is the oldest.
    bool evict_oldest_unread_locked() {
        for (auto& connection : m_connections) {
            if (connection.done || connection.evicted || connection.line_read) continue;
            ::shutdown(connection.fd, SHUT_RDWR);
            connection.evicted = true;
            --m_active;
            return true;
        }
        return false;
    }

    // Called by the connection's thread once its request is read; from then
    // on it is no longer a candidate for eviction. False when it was cut
    // meanwhile: what it read is then not acted on.
    bool line_read(Connection& connection) {
        std::lock_guard lock(m_mutex);
        connection.line_read = true;
        return !connection.evicted;
    }

    // Called by the connection's thread just before it closes its socket.
    void finished(Connection& connection) {
        std::lock_guard lock(m_mutex);
        connection.done = true;
        if (!connection.evicted) --m_active;
    }

    void reap_locked() {
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if (it->done) {
                if (it->thread.joinable()) it->thread.join();
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }

public:
    static void handle(UniqueFd connection, dispatcher::AppHandle& app, const std::function<void()>& before_close,
                       const std::function<bool()>& after_read = {});

private:
    UniqueFd m_socket;
    UniqueFd m_wake;
    dispatcher::AppHandle& m_app;
    std::jthread m_thread;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::list<Connection> m_connections;
    std::size_t m_active = 0;
};

std::mutex g_listener_mutex;
std::unique_ptr<Listener> g_listener;

bool peer_is_own_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    if (size != sizeof credentials) return false;
    return credentials.uid == ::geteuid();
}

// Reads up to and including the first line feed, at most MAX_REQUEST_BYTES,
// each read within READ_TIMEOUT and all of it within REQUEST_TIMEOUT.
// False on a read error, a time-out or a connection cut.
bool read_request_line(int fd, std::string& buffer) {
    buffer.assign(MAX_REQUEST_BYTES, '\0');
    std::size_t length = 0;
    const auto deadline = std::chrono::steady_clock::now() + REQUEST_TIMEOUT;
    while (length < MAX_REQUEST_BYTES) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const auto wait = std::min<std::chrono::milliseconds>(left, READ_TIMEOUT);
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = ::recv(fd, buffer.data() + length, MAX_REQUEST_BYTES - length, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;  // the client closed its sending side
        const auto* start = buffer.data() + length;
        const auto* feed = static_cast<const char*>(std::memchr(start, '\n', std::size_t(got)));
        length += std::size_t(got);
        if (feed != nullptr) {
            length = std::size_t(feed - buffer.data()) + 1;
            break;
        }
    }
    // Bytes read past the line are wiped with the rest when the buffer goes.
    std::memset(buffer.data() + length, 0, buffer.size() - length);
    buffer.resize(length);
    return unicode::is_valid_utf8(buffer);
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        bytes.remove_prefix(std::size_t(sent));
    }
}

std::string reply_line(const Result<json::Value>& outcome) {
    json::Value reply = outcome ? json::Value{{"results", *outcome}} : json::Value{{"error", outcome.error()}};
    auto text = json::write_compact(reply);
    if (!text) text = json::write_compact(json::Value{{"error", text.error()}});
    std::string line = text ? std::move(*text) : std::string("{\"error\":\"") + std::string(ACTION_FAILED) + "\"}";
    line.push_back('\n');
    return line;
}

Result<void> bind_and_listen(dispatcher::AppHandle& app, const std::function<void()>& after_bind) {
    const fs::path path = TRY(socket_path());
    const fs::path control = path.parent_path();
    if (control.empty()) return fail(std::string(INVALID_SOCKET_PATH));
    const fs::path runtime = control.parent_path();
    if (runtime.empty()) return fail(std::string(INVALID_RUNTIME_DIR));
    const Identity control_before = identity_of(TRY(lstat_of(control)));
    const Identity runtime_before = identity_of(TRY(lstat_of(runtime)));

    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return fail(std::string(UNSAFE_SOCKET_PATH));
        if (socket_answers(path)) return fail(std::string(SOCKET_IN_USE));
        if (::unlink(path.c_str()) != 0) return os_failure(errno);
    }

    const sockaddr_un address = TRY(address_of(path));
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listening) return os_failure(errno);
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return os_failure(errno);
    if (after_bind) after_bind();

    auto unchanged = [&]() -> bool {
        if (!socket_path()) return false;
        auto control_now = lstat_of(control);
        auto runtime_now = lstat_of(runtime);
        auto socket_now = lstat_of(path);
        return control_now && runtime_now && socket_now && identity_of(*control_now) == control_before &&
               identity_of(*runtime_now) == runtime_before && S_ISSOCK(socket_now->st_mode);
    };
    if (!unchanged()) return fail(std::string(CHANGED_DURING_BIND));
    if (::chmod(path.c_str(), 0600) != 0) return os_failure(errno);
    if (::listen(listening.get(), SOMAXCONN) != 0) return os_failure(errno);

    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return os_failure(errno);
    auto listener = std::make_unique<Listener>(std::move(listening), std::move(wake), app);
    try {
        listener->start_thread();
    } catch (const std::system_error& error) {
        return os_failure(error.code().value());
    }
    std::lock_guard lock(g_listener_mutex);
    g_listener = std::move(listener);
    return {};
}

}  // namespace

Result<fs::path> socket_path() {
    const char* runtime_text = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_text == nullptr) return fail(std::string(RUNTIME_DIR_UNAVAILABLE));
    const fs::path runtime(runtime_text);
    const struct stat runtime_status = TRY(lstat_of(runtime));
    if (!S_ISDIR(runtime_status.st_mode) || (runtime_status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        runtime_status.st_uid != ::geteuid())
        return fail(std::string(UNSAFE_RUNTIME_DIR));

    const fs::path control = runtime / CONTROL_FOLDER_NAME;
    struct stat followed {};
    if (::stat(control.c_str(), &followed) != 0) {
        if (::mkdir(control.c_str(), 0777) != 0) return os_failure(errno);
    }
    const struct stat control_status = TRY(lstat_of(control));
    if (!S_ISDIR(control_status.st_mode) || control_status.st_uid != ::geteuid())
        return fail(std::string(UNSAFE_CONTROL_DIR));
    if (::chmod(control.c_str(), 0700) != 0) return os_failure(errno);
    return control / SOCKET_FILE_NAME;
}

Result<void> start(dispatcher::AppHandle& app) { return bind_and_listen(app, {}); }

Result<void> start_observed(dispatcher::AppHandle& app, const std::function<void()>& after_bind) {
    return bind_and_listen(app, after_bind);
}

void stop() {
    std::unique_ptr<Listener> listener;
    {
        std::lock_guard lock(g_listener_mutex);
        listener = std::move(g_listener);
    }
    if (listener) listener->stop();
}

void Listener::handle(UniqueFd connection, dispatcher::AppHandle& app, const std::function<void()>& before_close,
                      const std::function<bool()>& after_read) {
    if (!peer_is_own_user(connection.get())) {
        if (before_close) before_close();
        return;
    }
    std::string request;
    Result<json::Value> outcome = fail(std::string(COULD_NOT_READ));
    if (read_request_line(connection.get(), request) && (!after_read || after_read())) {
        auto action = parse_request(request);
        secure_wipe(request);
        if (!action) {
            outcome = fail(std::move(action).error());
        } else {
            try {
                outcome = dispatch(std::move(*action), app, connection.get());
            } catch (const std::exception&) {
                outcome = fail(std::string(ACTION_FAILED));
            }
        }
    }
    secure_wipe(request);
    write_all(connection.get(), reply_line(outcome));
    if (before_close) before_close();
}

void handle(UniqueFd connection, dispatcher::AppHandle& app) { Listener::handle(std::move(connection), app, {}); }

}  // namespace talix::local_control
