// The Ruvek run engine for one run: what the dispatcher hands it (the
// account's store, the supporting memory of the run, the persona document
// source) and the provider request it rebuilds from durable state before
// every provider call. Built for one run and used on that run's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "ruvek/store/store.h"
#include "ruvek/types/provider_chat.h"
#include "ruvek/types/records.h"

namespace talix::ruvek::runtime {

// A provider request and how many stored history messages it left out.
struct AssembledProviderRequest {
    types::ProviderChatRequest request;
    std::uint64_t elided_messages = 0;
};

// The history part of a request: the kept messages (behind a compaction
// notice when any were left out) and how many stored messages were left out.
struct ProviderHistoryWindow {
    std::vector<types::ProviderMessage> messages;
    std::uint64_t elided_messages = 0;
};

class RuvekRuntime {
public:
    // The persona document as a system message, when there is one to send.
    // Never fails: an unreadable document is simply left out.
    using DocumentMessageSource = std::function<std::optional<types::ProviderMessage>()>;

    explicit RuvekRuntime(store::RuvekStore& store) : m_store(store) {}

    // The memory context of the run, set when the run is dispatched.
    void set_supporting_memory(std::string text) { m_supporting_memory = std::move(text); }
    void set_document_message_source(DocumentMessageSource source) { m_document_message = std::move(source); }

    // The whole request for the next provider call of `run`, read fresh from
    // the store: identity, tool registry, persona document, supporting
    // memory, a bounded window of the stored history and the guidance
    // prompt. Tools are offered as definitions only when `offer_tools` is
    // set; an allowlist narrows them to its ids. Writes nothing.
    [[nodiscard]] Result<AssembledProviderRequest> provider_request(
        const types::RuvekRun& run, bool offer_tools, const std::optional<std::string>& guidance_prompt,
        const std::optional<std::set<std::string>>& tool_allowlist);

private:
    store::RuvekStore& m_store;
    std::string m_supporting_memory;
    DocumentMessageSource m_document_message;
};

// The provider form of one stored message: tool calls from its metadata,
// the content left out for an assistant message whose calls came with null
// content, and a tool output beyond `tool_output_chars` characters cut with
// a note naming the stored message.
[[nodiscard]] Result<types::ProviderMessage> persisted_provider_message(const types::RuvekMessage& message,
                                                                       std::int64_t tool_output_chars);

// Groups the stored history (a message and the tool results answering its
// calls), refuses broken tool history, and keeps the newest groups within
// `recent_groups` (at least 1) and the character budget of a request.
[[nodiscard]] Result<ProviderHistoryWindow> provider_history(const std::vector<types::RuvekMessage>& history,
                                                             std::int64_t recent_groups, std::int64_t tool_output_chars);

}  // namespace talix::ruvek::runtime
