#include "dispatcher/call_order.h"

#include <atomic>

namespace talix::dispatcher {
namespace {

std::atomic<std::uint64_t> g_last_asked{0};
thread_local std::uint64_t t_asked = 0;

}  // namespace

std::uint64_t asked_order() { return t_asked; }

namespace detail {

std::uint64_t next_asked_order() { return g_last_asked.fetch_add(1, std::memory_order_relaxed) + 1; }

AskedOrderScope::AskedOrderScope(std::uint64_t order) : m_previous(t_asked) { t_asked = order; }

AskedOrderScope::~AskedOrderScope() { t_asked = m_previous; }

}  // namespace detail
}  // namespace talix::dispatcher
