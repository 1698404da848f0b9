// Asks the installed Codex tool, through its application server on standard
// input and output, which account it is signed in with and which models
// that account may use: initialize, account/read, then model/list page by
// page (at most 18 pages) under one 15-second deadline. The caller's thread
// runs the conversation and the guard; one reader thread fills a 32-line
// queue. Child, reader and queue all end before the call returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/model_catalog/provider_model.h"
#include "ruvek/runtime_provider/bounded_process.h"

namespace talix::ruvek::runtime_provider {

inline constexpr std::size_t DISCOVERY_QUEUE_LINES = 32;
inline constexpr std::size_t DISCOVERY_OUTPUT_CAP = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds DISCOVERY_DEADLINE{15};
inline constexpr std::int64_t LAST_MODEL_PAGE_ID = 20;

struct CodexDiscovery {
    // The account object of account/read's result, unchanged.
    json::Value account;
    // In the order the tool sent them.
    std::vector<model_catalog::ProviderModel> models;
};

[[nodiscard]] Result<CodexDiscovery> codex_discovery(const std::filesystem::path& executable,
                                                     const std::filesystem::path& private_dir, const Guard& guard);

// The conversation without the child: fed one output line at a time, it
// says what to write next and when the talk is over. Exposed so the line
// rules can be tested (and fuzzed) on their own.
class CodexDiscoveryConversation {
public:
    // The initialize message (with its "\n").
    [[nodiscard]] std::string start() const;

    struct Step {
        std::vector<std::string> writes;  // messages to send, each with "\n"
        bool complete = false;
    };
    // One output line: the messages it calls for, completion, or the
    // sentence that ends discovery.
    [[nodiscard]] Result<Step> on_line(std::string_view line);

    [[nodiscard]] CodexDiscovery take_result() { return std::move(m_result); }

private:
    bool m_has_account = false;
    std::int64_t m_page_id = 3;
    CodexDiscovery m_result;
};

}  // namespace talix::ruvek::runtime_provider
