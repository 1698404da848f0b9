// ByteHandoffs: large answers (read-aloud audio) handed to the page as bytes
// it fetches from the interface's own origin, instead of as JSON. A command
// offers the bytes and answers the path; the shell's interface scheme takes
// them once. A path can also be reserved before its bytes exist, so the page
// sends its request while the bytes are still being made; the request then
// waits for them. Entries live in memory only, for a
// short while, and never more than a few at once. A process-wide managed
// state; any thread. Its lock is a leaf: no callback runs under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talix::dispatcher {

// Every handoff path starts with this; no interface file lives under it.
inline constexpr std::string_view HANDOFF_PATH_PREFIX = "/.handoff/";

class ByteHandoffs {
public:
    struct Handoff {
        std::string bytes;
        std::string mime_type;
    };
    // Asks for `release` to run once `delay` has passed (the shell's main
    // loop does it); without one, expired entries go at the next offer or take.
    using ReleaseTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> release)>;
    // Given the entry once it is there, or nothing when it never will be
    // (unknown, taken, abandoned, expired or dropped). Runs exactly once, on
    // whichever thread settled it, with no lock of the store held.
    using Taker = std::function<void(std::optional<Handoff>)>;

    static constexpr std::chrono::milliseconds DEFAULT_LIFETIME{std::chrono::seconds(30)};
    static constexpr std::size_t DEFAULT_CAPACITY = 4;
    // Longer than the slowest speech a reservation waits for (the local
    // voice's two-minute deadline, with a premium attempt before it).
    static constexpr std::chrono::milliseconds DEFAULT_RESERVATION_LIFETIME{std::chrono::minutes(5)};

    explicit ByteHandoffs(ReleaseTimer timer = {}, std::chrono::milliseconds lifetime = DEFAULT_LIFETIME,
                          std::size_t capacity = DEFAULT_CAPACITY,
                          std::chrono::milliseconds reservation_lifetime = DEFAULT_RESERVATION_LIFETIME);
    // Takers still waiting get nothing.
    ~ByteHandoffs();
    ByteHandoffs(const ByteHandoffs&) = delete;
    ByteHandoffs& operator=(const ByteHandoffs&) = delete;

    // Keeps `bytes` under a fresh unguessable path (HANDOFF_PATH_PREFIX and
    // 64 hexadecimal digits) and answers the path. When `capacity` entries
    // are already held, the oldest is dropped.
    [[nodiscard]] std::string offer(std::string bytes, std::string mime_type);

    // A fresh path like offer's with no bytes yet. It counts against the
    // capacity, and goes after the reservation lifetime unless filled.
    [[nodiscard]] std::string reserve();

    // Puts the bytes under a reserved path: a waiting taker gets them now,
    // otherwise they stay for the lifetime, as offered ones do. False (the
    // bytes left with the caller) when `path` is not an open reservation.
    [[nodiscard]] bool fill(std::string_view path, std::string&& bytes, std::string&& mime_type);

    // Gives up a reservation whose bytes will not come; its taker gets nothing.
    void abandon(std::string_view path);

    // The entry under `path`, removed: a second take of the same path, or a
    // take after the lifetime, finds nothing. A reservation not yet filled
    // gives nothing and stays.
    [[nodiscard]] std::optional<Handoff> take(std::string_view path);

    // Like take, but a reservation not yet filled keeps `taker` until it is
    // filled, abandoned, expired or dropped. One taker per path: a second
    // one while the first waits gets nothing.
    void take_when_ready(std::string_view path, Taker taker);

    // Drops every entry whose lifetime has passed.
    void release_expired();

    std::size_t size() const;

    struct Shared;

private:
    std::string add(std::optional<Handoff> handoff);
    void schedule_release(std::chrono::milliseconds delay);

    std::shared_ptr<Shared> m_shared;
    ReleaseTimer m_timer;
};

}  // namespace talix::dispatcher
