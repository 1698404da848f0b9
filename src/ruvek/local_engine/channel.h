// An unbounded first-in-first-out channel between threads: any number of
// senders, one receiver. A send fails only when the receiver is gone; a
// receive reports when every sender is gone and nothing is left. Senders and
// the receiver may live on any threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace talix::ruvek::local_engine {

template <class T>
class Receiver;

namespace channel_detail {

template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : m_state(other.m_state) { attach(); }
    Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!m_state) return false;
        std::lock_guard lock(m_state->mutex);
        if (!m_state->receiver_alive) return false;
        m_state->queue.push_back(std::move(value));
        m_state->ready.notify_one();
        return true;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : m_state(std::move(state)) { attach(); }

    void attach() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    void detach() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        if (--m_state->senders == 0) m_state->ready.notify_all();
        m_state.reset();
    }

    std::shared_ptr<channel_detail::State<T>> m_state;
};

enum class RecvStatus { value, timed_out, disconnected };

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
        m_state->queue.clear();
    }

    // Waits for the next value; none when every sender is gone and the queue
    // is empty.
    std::optional<T> recv() {
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait(lock, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        return take(lock);
    }

    // Waits at most `limit` for the next value.
    RecvStatus recv_for(std::chrono::steady_clock::duration limit, std::optional<T>& out) {
        std::unique_lock lock(m_state->mutex);
        const bool woke = m_state->ready.wait_for(
            lock, limit, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        if (!woke) return RecvStatus::timed_out;
        out = take(lock);
        return out ? RecvStatus::value : RecvStatus::disconnected;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : m_state(std::move(state)) {}

    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (m_state->queue.empty()) return std::nullopt;
        T value = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        return value;
    }

    std::shared_ptr<channel_detail::State<T>> m_state;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace talix::ruvek::local_engine
