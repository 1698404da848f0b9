// An in-memory application handle for the start-up tests: records emitted
// events and holds no windows.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatcher/app_handle.h"

namespace talix::startup::testing {

class TestApp final : public dispatcher::AppHandle {
public:
    void emit(std::string_view event, const json::Ordered&) override {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(event);
    }
    std::shared_ptr<dispatcher::WindowHandle> window(std::string_view) override { return nullptr; }
    Result<void> open_window(const dispatcher::WindowRequest&) override { return fail("no windows in this test"); }

    std::vector<std::string> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

}  // namespace talix::startup::testing
