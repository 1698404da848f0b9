// Fuzzes the node routes' body readers as the listener hands them a body:
// the first byte chooses the reader (brain read, search, contribute, node
// context), the rest is the body. Properties: every refusal is one of the
// reader's own texts (or the JSON parse text), a body over its limit is
// refused for its size alone, and whatever is accepted keeps the limits the
// routes rely on afterwards (ids, queries, claims and quotes trimmed and
// bounded without control characters; 1 to 32 messages, each 1 to 1200
// characters and not blank, 16000 in all; references trimmed and bounded).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "ondova/listener/node/node_bodies.h"

namespace {

namespace node = talix::ondova::listener::node;
namespace unicode = talix::unicode;
using talix::fuzz::check;

bool printable(std::string_view text) {
    bool ok = true;
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) ok = false;
    });
    return ok;
}

bool trimmed_within(std::string_view text, std::size_t min, std::size_t max) {
    const std::size_t chars = unicode::scalar_count(text);
    return unicode::trim_whitespace(text) == text && chars >= min && chars <= max && printable(text);
}

void refused_with(const std::string& error, std::string_view prefix) {
    check(error == "invalid_json: request body is not valid JSON" || error.starts_with(prefix),
          "a refusal is the reader's own text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            auto id = node::read_brain_read_body(body);
            if (body.size() > node::BRAIN_BODY_LIMIT)
                check(!id && id.error() == "invalid_brain_request: request body exceeds 8 KiB", "8 KiB limit");
            if (!id) {
                refused_with(id.error(), "invalid_brain_request: ");
                return 0;
            }
            check(trimmed_within(*id, 1, 200), "a read id is 1-200 printable characters");
            return 0;
        }
        case 1: {
            auto search = node::read_brain_search_body(body);
            if (body.size() > node::BRAIN_BODY_LIMIT) check(!search, "8 KiB limit");
            if (!search) {
                refused_with(search.error(), "invalid_brain_request: ");
                return 0;
            }
            check(trimmed_within(search->query, 1, 300), "a query is 1-300 printable characters");
            return 0;
        }
        case 2: {
            auto contribution = node::read_brain_contribute_body(body);
            if (body.size() > node::CONTRIBUTE_BODY_LIMIT) check(!contribution, "64 KiB limit");
            if (!contribution) {
                refused_with(contribution.error(), "invalid_brain_request: ");
                return 0;
            }
            check(trimmed_within(contribution->claim, 1, 4000), "a claim is 1-4000 printable characters");
            check(contribution->quote.empty() || trimmed_within(contribution->quote, 8, 4000),
                  "a quote is absent or 8-4000 printable characters");
            check(contribution->agent_inferred || !contribution->quote.empty(), "owner_stated has a quote");
            return 0;
        }
        default: {
            auto context = node::read_node_context_body(body);
            if (body.size() > node::CONTEXT_BODY_LIMIT) check(!context, "64 KiB limit");
            if (!context) {
                refused_with(context.error(), "invalid_node_context: ");
                return 0;
            }
            check(trimmed_within(context->conversation_ref, 1, 160), "conversationRef is bounded");
            check(!context->conversation_ref.starts_with(node::CONTRIBUTE_CONVERSATION_PREFIX),
                  "the contribute route's conversations are not taken");
            check(!context->project_id || trimmed_within(*context->project_id, 1, 120), "projectId is bounded");
            check(!context->messages.empty() && context->messages.size() <= 32, "1 to 32 messages");
            std::size_t total = 0;
            for (const auto& message : context->messages) {
                const std::size_t chars = unicode::scalar_count(message.text);
                check(chars <= 1200 && !unicode::is_blank(message.text), "each message 1-1200 characters");
                check(!message.message_ref || trimmed_within(*message.message_ref, 1, 160), "messageRef is bounded");
                total += chars;
            }
            check(total <= 16000, "16000 characters in all");
            return 0;
        }
    }
}
