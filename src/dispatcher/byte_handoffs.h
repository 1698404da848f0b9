// ByteHandoffs: large answers (read-aloud audio) handed to the page as bytes
// it fetches from the interface's own origin, instead of as JSON. A command
// offers the bytes and answers the path; the shell's interface scheme takes
// them once. Entries live in memory only, for a short while, and never more
// than a few at once. A process-wide managed state; any thread.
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

    static constexpr std::chrono::milliseconds DEFAULT_LIFETIME{std::chrono::seconds(30)};
    static constexpr std::size_t DEFAULT_CAPACITY = 4;

    explicit ByteHandoffs(ReleaseTimer timer = {}, std::chrono::milliseconds lifetime = DEFAULT_LIFETIME,
                          std::size_t capacity = DEFAULT_CAPACITY);
    ~ByteHandoffs();
    ByteHandoffs(const ByteHandoffs&) = delete;
    ByteHandoffs& operator=(const ByteHandoffs&) = delete;

    // Keeps `bytes` under a fresh unguessable path (HANDOFF_PATH_PREFIX and
    // 64 hexadecimal digits) and answers the path. When `capacity` entries
    // are already held, the oldest is dropped.
    [[nodiscard]] std::string offer(std::string bytes, std::string mime_type);

    // The entry under `path`, removed: a second take of the same path, or a
    // take after the lifetime, finds nothing.
    [[nodiscard]] std::optional<Handoff> take(std::string_view path);

    // Drops every entry whose lifetime has passed.
    void release_expired();

    std::size_t size() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    ReleaseTimer m_timer;
};

}  // namespace talix::dispatcher
