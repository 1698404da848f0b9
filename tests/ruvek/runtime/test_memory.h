// A canonical memory provider for run-loop tests: answers each read with
// one well-formed record, can throw for a chosen query (a worker that
// dies), runs a hook first, and counts how many reads overlap. The run loop
// never captures, builds cards or drains tier-2 (the dispatch does), so
// those operations refuse. Any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "memory/commands/authority.h"
#include "memory/node/card_result.h"
#include "memory/node/tier2.h"
#include "ruvek/tools/memory_provider.h"

namespace talix::ruvek::runtime::testing_support {

class TestMemory final : public tools::CanonicalMemoryProvider {
public:
    Result<tools::CanonicalMemoryReadResult> retrieve(const tools::CanonicalMemoryReadRequest& request) override {
        const int now = ++m_in_flight;
        int seen = m_max_in_flight.load();
        while (now > seen && !m_max_in_flight.compare_exchange_weak(seen, now)) {
        }
        struct Leave {
            std::atomic<int>& n;
            ~Leave() { --n; }
        } leave{m_in_flight};
        if (hold.count() > 0) std::this_thread::sleep_for(hold);
        if (before) before(request);
        if (request.query == throw_for) throw std::runtime_error("memory worker broke");
        tools::CanonicalMemoryReadResult out;
        out.query = request.query;
        out.scope = "agent";
        out.agent_id = "ruvek";
        out.records.push_back({.memory_id = "memory.1", .kind = "fact", .title = "Tea", .excerpt = "Likes green tea",
                               .tags = {"drinks"}, .project_id = std::nullopt, .revision = 2,
                               .content_hash = "abc123", .updated_at = "2026-01-01T00:00:00Z"});
        out.omitted_memory_ids = {"memory.9"};
        out.receipt = {.receipt_id = "receipt.1", .action = "memory.retrieve", .status = "completed",
                       .input_hash = "in", .output_hash = std::nullopt, .proof = json::Value::object(),
                       .created_at = "2026-01-01T00:00:00Z"};
        out.generated_at = "2026-01-01T00:00:01Z";
        ++m_reads;
        return out;
    }

    Result<memory::node::NodeCaptureResult> capture_user_message(std::string_view, std::string,
                                                                 std::optional<std::string>, std::string) override {
        return fail(std::string(NOT_OFFERED));
    }
    Result<memory::node::ContextCardResult> build_context_card(const memory::node::ContextCardRequest&) override {
        return fail(std::string(NOT_OFFERED));
    }
    Result<std::string> enqueue_tier2(const memory::node::Tier2Message&) override {
        return fail(std::string(NOT_OFFERED));
    }
    Result<std::optional<memory::node::Tier2LeasedBatch>> lease_tier2() override {
        return fail(std::string(NOT_OFFERED));
    }
    Result<std::vector<memory::node::Tier2ParsedCandidate>> finish_tier2(
        const memory::commands::Tier2BatchOutcome&) override {
        return fail(std::string(NOT_OFFERED));
    }
    Result<std::vector<memory::node::NodeCaptureResult>> apply_tier2(
        const memory::node::Tier2LeasedBatch&, const std::vector<memory::node::Tier2ParsedCandidate>&) override {
        return fail(std::string(NOT_OFFERED));
    }

    static constexpr std::string_view NOT_OFFERED = "the run-loop test memory offers only reads";

    int max_in_flight() const { return m_max_in_flight.load(); }
    int reads() const { return m_reads.load(); }

    std::string throw_for;
    std::chrono::milliseconds hold{0};
    std::function<void(const tools::CanonicalMemoryReadRequest&)> before;

private:
    std::atomic<int> m_in_flight{0};
    std::atomic<int> m_max_in_flight{0};
    std::atomic<int> m_reads{0};
};

}  // namespace talix::ruvek::runtime::testing_support
