#include "ondova/listener/intake.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <thread>

#include "base/worker_pool.h"
#include "storage/sqlite.h"
#include "ondova/listener/http_connection.h"
#include "ondova/listener/http_request.h"

namespace talix::ondova::listener {

namespace {

using Clock = std::chrono::steady_clock;

// After an accept error that says the process or system is out of
// descriptors or memory, accepting again at once would only spin.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};
// Reads of one connection per wake, so one fast sender cannot starve the
// others of the intake thread.
constexpr int READS_PER_WAKE = 16;

std::atomic<std::size_t> g_reading{0};
std::atomic<std::size_t> g_served{0};

struct Reading {
    UniqueFd fd;
    HttpRequestReader reader;
    Clock::time_point accepted;
    Clock::time_point last_data;
    // The head's deadline until the head is in, then the body's.
    Clock::time_point deadline;
    // Whether a poll has looked at it since its accept.
    bool polled = false;
    std::uint64_t received = 0;
};

enum class Outcome { more, whole, close };

// Reads what the socket holds now into the reader.
Outcome read_available(Reading& c, Clock::time_point now) {
    char chunk[REQUEST_READ_CHUNK];
    for (int i = 0; i < READS_PER_WAKE; ++i) {
        const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::more;
        if (n < 0) return Outcome::close;
        // The peer ended its side: a request with its head is served with
        // what has arrived; one without is dropped unanswered.
        if (n == 0) return c.reader.head_found() ? Outcome::whole : Outcome::close;
        c.last_data = now;
        c.received += static_cast<std::uint64_t>(n);
        const bool had_head = c.reader.head_found();
        switch (c.reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)))) {
            case HttpRequestReader::State::complete: return Outcome::whole;
            case HttpRequestReader::State::too_large: return Outcome::close;
            case HttpRequestReader::State::need_more: break;
        }
        if (!had_head && c.reader.head_found())
            c.deadline = now + std::chrono::duration_cast<Clock::duration>(body_deadline_for(c.reader.content_length()));
    }
    return Outcome::more;
}

// The serving side: whole requests go to a few threads.
class Servers {
public:
    Servers() : m_pool("continuity-conn", SERVING_THREADS), m_health_pool("continuity-health", 1) {}

    void serve(Reading&& c, const std::shared_ptr<SharedServerInfo>& record) {
        if (g_served.fetch_add(1) >= MAX_SERVED_REQUESTS) {
            // Closed unanswered: each waiting request holds its body.
            g_served.fetch_sub(1);
            return;
        }
        auto request = std::move(c.reader).take_request();
        if (!request) {
            g_served.fetch_sub(1);
            return;
        }
        // A poisoned lock does not stop the copy.
        OndovaPairingServerInfo copy = *record->lock_ignoring_poison();
        // Health checks take no lock and are quick; the signed routes queue
        // on the account lock, so health gets a thread of its own rather
        // than waiting behind them.
        WorkerPool& pool = is_health_check(*request) ? m_health_pool : m_pool;
        auto queued = pool.submit([fd = std::move(c.fd), request = std::move(*request),
                                     copy = std::move(copy)]() mutable {
            // Counted off however the route ends (a stray exception is kept
            // by the pool), so the cap never fills with requests long gone.
            struct Done {
                ~Done() { g_served.fetch_sub(1); }
            } done;
            // A push into a large ledger answers before its pages are
            // copied back into the database file.
            const storage::DeferredCheckpoints after_reply;
            (void)serve_ondova_http_request(std::move(fd), std::move(request), copy);
        });
        // A refused task (the pool shutting down) closed its connection.
        if (!queued) g_served.fetch_sub(1);
    }

private:
    static bool is_health_check(const HttpRequest& request) {
        return request.method == "GET" && split_http_path_query(request.path).path == "/health";
    }

    WorkerPool m_pool;
    WorkerPool m_health_pool;
};

void close_reading(std::list<Reading>& reading, std::list<Reading>::iterator at) {
    reading.erase(at);
    g_reading.fetch_sub(1);
}

// The reading connection that connection_to_evict picks to give way.
std::optional<std::list<Reading>::iterator> room_in(std::list<Reading>& reading, Clock::time_point now) {
    std::vector<IntakeConnection> connections;
    connections.reserve(reading.size());
    for (const Reading& c : reading)
        connections.push_back({c.accepted, c.received, c.reader.head_found(), c.polled});
    const auto victim = connection_to_evict(connections, now);
    if (!victim) return std::nullopt;
    return std::next(reading.begin(), static_cast<std::ptrdiff_t>(*victim));
}

// When a connection without its head leaves its grace: the earliest a full
// intake can make room again (an unpolled one is polled on the next wake).
std::optional<Clock::time_point> room_expected(const std::list<Reading>& reading) {
    std::optional<Clock::time_point> at;
    for (const Reading& c : reading) {
        if (c.reader.head_found()) continue;
        const Clock::time_point due = c.accepted + EVICTION_GRACE;
        if (!at || due < *at) at = due;
    }
    return at;
}

void accept_ready(int listener, std::list<Reading>& reading) {
    for (;;) {
        // A full intake with no connection that may give way yet leaves the
        // rest in the backlog until the next round has read the new ones.
        std::optional<std::list<Reading>::iterator> victim;
        if (reading.size() >= MAX_READING_CONNECTIONS) {
            victim = room_in(reading, Clock::now());
            if (!victim) return;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(ACCEPT_BACKOFF);
            return;
        }
        if (victim) close_reading(reading, *victim);
        const auto now = Clock::now();
        reading.push_back(Reading{UniqueFd(fd), HttpRequestReader(), now, now, now + HEAD_DEADLINE});
        g_reading.fetch_add(1);
    }
}

}  // namespace

std::chrono::milliseconds body_deadline_for(std::uint64_t content_length) {
    const std::uint64_t extra_ms = content_length / BODY_MIN_RATE * 1000 + (content_length % BODY_MIN_RATE) * 1000 / BODY_MIN_RATE;
    return std::chrono::duration_cast<std::chrono::milliseconds>(BODY_DEADLINE_BASE) +
           std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(extra_ms, INT32_MAX)));
}

std::optional<std::size_t> connection_to_evict(const std::vector<IntakeConnection>& connections,
                                               Clock::time_point now) {
    std::optional<std::size_t> slowest;
    std::optional<std::size_t> oldest;
    bool held = false;
    const auto age_ms = [&](const IntakeConnection& c) {
        return static_cast<std::uint64_t>(
            std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(now - c.accepted).count()));
    };
    // Bytes a second, compared without dividing: a.received / a.age <
    // b.received / b.age.
    const auto slower = [&](const IntakeConnection& a, const IntakeConnection& b) {
        const auto left = static_cast<unsigned __int128>(a.received) * age_ms(b);
        const auto right = static_cast<unsigned __int128>(b.received) * age_ms(a);
        return left != right ? left < right : a.accepted < b.accepted;
    };
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const IntakeConnection& c = connections[i];
        if (!oldest || c.accepted < connections[*oldest].accepted) oldest = i;
        if (c.head_found) continue;
        if (!c.polled || now - c.accepted < EVICTION_GRACE) {
            held = true;
            continue;
        }
        if (!slowest || slower(c, connections[*slowest])) slowest = i;
    }
    if (slowest) return slowest;
    if (held) return std::nullopt;
    return oldest;
}

void run_ondova_intake(UniqueFd listener, std::shared_ptr<SharedServerInfo> record) {
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK);
    Servers servers;
    std::list<Reading> reading;
    std::vector<pollfd> polled;
    for (;;) {
        auto now = Clock::now();
        // Deadlines first: the 3-second silence of one read, then the head's
        // or the body's deadline.
        Clock::time_point next = now + std::chrono::seconds(60);
        for (auto it = reading.begin(); it != reading.end();) {
            const Clock::time_point due = std::min(it->deadline, it->last_data + REQUEST_READ_TIMEOUT);
            if (due <= now) {
                const auto gone = it++;
                close_reading(reading, gone);
                continue;
            }
            next = std::min(next, due);
            ++it;
        }
        // A full intake with none that may give way yet leaves new
        // connections in the backlog; the listener is not polled (it would
        // wake at once, again and again) until one leaves its grace.
        const bool accepting = reading.size() < MAX_READING_CONNECTIONS || room_in(reading, now).has_value();
        if (!accepting) {
            if (const auto due = room_expected(reading)) next = std::min(next, *due);
        }
        polled.clear();
        polled.push_back(pollfd{accepting ? listener.get() : -1, POLLIN, 0});
        for (const Reading& c : reading) polled.push_back(pollfd{c.fd.get(), POLLIN, 0});
        const auto wait =
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
        const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(wait));
        if (ready < 0) continue;
        now = Clock::now();
        // The connections polled are the first polled.size() - 1 of the
        // list; ones accepted below come after them.
        auto it = reading.begin();
        for (std::size_t i = 1; i < polled.size(); ++i) {
            const auto current = it++;
            current->polled = true;
            if (polled[i].revents == 0) continue;
            switch (read_available(*current, now)) {
                case Outcome::more: break;
                case Outcome::whole:
                    servers.serve(std::move(*current), record);
                    close_reading(reading, current);
                    break;
                case Outcome::close: close_reading(reading, current); break;
            }
        }
        if (polled[0].revents != 0) accept_ready(listener.get(), reading);
    }
}

std::size_t ondova_intake_connections() { return g_reading.load() + g_served.load(); }

}  // namespace talix::ondova::listener
