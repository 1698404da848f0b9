// Test doubles for the dispatcher's boundaries: an in-memory application
// handle, a recorder of the answers a Reply delivers, and a "main thread"
// queue that the test thread drains itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dispatcher/app_handle.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/invocation.h"
#include "dispatcher/reply.h"

namespace talix::dispatcher::testing {

class TestWindow final : public WindowHandle {
public:
    explicit TestWindow(std::string label) : m_label(std::move(label)) {}
    std::string label() const override { return m_label; }
    Result<void> show() override { return request("show", m_shows); }
    Result<void> unminimize() override { return request("unminimize", m_unminimizes); }
    Result<void> set_focus() override { return request("focus", m_focuses); }
    Result<void> hide() override { return request("hide", m_hides); }
    Result<void> set_title(std::string_view title) override {
        auto set = request("title", m_retitles);
        if (set) {
            std::lock_guard lock(m_mutex);
            m_title = title;
        }
        return set;
    }
    // The last title set through set_title (empty: none).
    std::string title() const {
        std::lock_guard lock(m_mutex);
        return m_title;
    }
    int shows() const {
        std::lock_guard lock(m_mutex);
        return m_shows;
    }
    int unminimizes() const {
        std::lock_guard lock(m_mutex);
        return m_unminimizes;
    }
    int focuses() const {
        std::lock_guard lock(m_mutex);
        return m_focuses;
    }
    // The requests made so far, in order ("show", "unminimize", "focus", "hide", "title").
    std::vector<std::string> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Makes the request `name` fail with `text` from now on.
    void fail(std::string name, std::string text) {
        std::lock_guard lock(m_mutex);
        m_failures.emplace_back(std::move(name), std::move(text));
    }

private:
    Result<void> request(std::string_view name, int& count) {
        std::lock_guard lock(m_mutex);
        m_requests.emplace_back(name);
        for (const auto& [failing, text] : m_failures)
            if (failing == name) return talix::fail(text);
        ++count;
        return {};
    }

    std::string m_label;
    mutable std::mutex m_mutex;
    int m_shows = 0;
    int m_unminimizes = 0;
    int m_focuses = 0;
    int m_hides = 0;
    int m_retitles = 0;
    std::string m_title;
    std::vector<std::string> m_requests;
    std::vector<std::pair<std::string, std::string>> m_failures;
};

class TestApp final : public AppHandle {
public:
    struct Event {
        std::string name;
        json::Ordered payload;
    };

    void emit(std::string_view event, const json::Ordered& payload) override {
        std::function<void(const Event&)> heard;
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back({std::string(event), payload});
            heard = m_on_emit;
        }
        // Outside the lock, on the emitting thread: a test may hold that
        // thread at a chosen event while it calls other commands.
        if (heard) heard(Event{std::string(event), payload});
    }
    // Runs `heard` on each later event, on the thread that emits it.
    void on_emit(std::function<void(const Event&)> heard) {
        std::lock_guard lock(m_mutex);
        m_on_emit = std::move(heard);
    }
    std::shared_ptr<WindowHandle> window(std::string_view label) override {
        std::lock_guard lock(m_mutex);
        for (const auto& window : m_windows)
            if (window->label() == label) return window;
        return nullptr;
    }
    Result<void> open_window(const WindowRequest& request) override {
        std::lock_guard lock(m_mutex);
        m_opened.push_back(request);
        if (m_open_failure) return talix::fail(*m_open_failure);
        for (const auto& window : m_windows)
            if (window->label() == request.label) return talix::fail("label taken");
        m_windows.push_back(std::make_shared<TestWindow>(request.label));
        return {};
    }

    std::shared_ptr<TestWindow> open_window(std::string label) {
        auto window = std::make_shared<TestWindow>(std::move(label));
        std::lock_guard lock(m_mutex);
        m_windows.push_back(window);
        return window;
    }
    // The window requests open_window received, in order.
    std::vector<WindowRequest> opened() const {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }
    std::size_t window_count() const {
        std::lock_guard lock(m_mutex);
        return m_windows.size();
    }
    // Makes every later open_window fail with `text`.
    void fail_opening(std::string text) {
        std::lock_guard lock(m_mutex);
        m_open_failure = std::move(text);
    }
    std::vector<Event> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    std::function<void(const Event&)> m_on_emit;
    std::vector<std::shared_ptr<TestWindow>> m_windows;
    std::vector<WindowRequest> m_opened;
    std::optional<std::string> m_open_failure;
};

// Every answer one Reply delivered, with the thread it arrived on.
class AnswerLog {
public:
    struct Answer {
        ReplyStatus status;
        // A written text (an answer with bytes) is read back into its value,
        // as the page reads it.
        json::Ordered value;
        std::thread::id thread;
        // Whether the value arrived as a written text.
        bool written = false;
    };

    static std::shared_ptr<AnswerLog> create() { return std::make_shared<AnswerLog>(); }

    // `on_answer` runs after each answer is recorded (to wake a waiting test).
    static ReplySink sink(std::shared_ptr<AnswerLog> self, std::function<void()> on_answer = {}) {
        return [self = std::move(self), on_answer = std::move(on_answer)](ReplyStatus status, json::Ordered value) {
            bool written = false;
            if (const auto text = json::written_text_of(value)) {
                value = json::Ordered::parse(*text);
                written = true;
            }
            {
                std::lock_guard lock(self->m_mutex);
                self->m_answers.push_back({status, std::move(value), std::this_thread::get_id(), written});
            }
            if (on_answer) on_answer();
        };
    }

    std::vector<Answer> answers() const {
        std::lock_guard lock(m_mutex);
        return m_answers;
    }
    std::size_t count() const {
        std::lock_guard lock(m_mutex);
        return m_answers.size();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Answer> m_answers;
};

// A call under construction and the log its Reply writes to.
struct TestCall {
    std::shared_ptr<AnswerLog> log;
    Invocation invocation;
};

inline TestCall make_call(std::string command, Arguments arguments, std::shared_ptr<AppHandle> app,
                          std::function<void()> on_answer = {}) {
    auto log = AnswerLog::create();
    Reply reply(command, AnswerLog::sink(log, std::move(on_answer)));
    return {log, Invocation{std::move(command), std::move(arguments), std::move(reply), std::move(app)}};
}

// The "main thread" of the tests: tasks posted here run only when the test
// thread drains the queue.
class MainQueue {
public:
    void post(Task task) {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_posted.notify_all();
    }

    // Wakes run_next so that it looks at its give_up condition again.
    void wake() {
        { std::lock_guard lock(m_mutex); }
        m_posted.notify_all();
    }

    // Waits until a task has been posted and runs it on the calling thread,
    // or returns false once give_up() holds (checked on each wake), so a
    // fault that answers elsewhere fails the test instead of hanging it.
    bool run_next(const std::function<bool()>& give_up) {
        Task task;
        {
            std::unique_lock lock(m_mutex);
            m_posted.wait(lock, [&] { return !m_tasks.empty() || give_up(); });
            if (m_tasks.empty()) return false;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
        return true;
    }

    // Runs every task posted so far; returns how many ran.
    std::size_t run_pending() {
        std::size_t ran = 0;
        for (;;) {
            Task task;
            {
                std::lock_guard lock(m_mutex);
                if (m_tasks.empty()) return ran;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
            ++ran;
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<Task> m_tasks;
};

// Runs `main` until `log` holds an answer (or nothing is left to wait for)
// and returns the answers it holds: one, unless the dispatcher is at fault.
inline std::vector<AnswerLog::Answer> wait_for_answers(MainQueue& main, const AnswerLog& log) {
    while (log.count() == 0)
        if (!main.run_next([&] { return log.count() > 0; })) break;
    return log.answers();
}

// Hands a call to `dispatcher` and, for a command answered off the calling
// thread, runs `main` until its answer has arrived there. The answers the
// call's Reply delivered: one, unless the dispatcher is at fault.
inline std::vector<AnswerLog::Answer> call_and_wait(const Dispatcher& dispatcher, MainQueue& main,
                                                    std::string command, Arguments arguments,
                                                    std::shared_ptr<AppHandle> app) {
    auto sent = make_call(std::move(command), std::move(arguments), std::move(app), [&main] { main.wake(); });
    dispatcher.handle(std::move(sent.invocation));
    return wait_for_answers(main, *sent.log);
}

}  // namespace talix::dispatcher::testing
