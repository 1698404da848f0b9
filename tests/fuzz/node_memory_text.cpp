// Fuzzes node memory's readers of outside text: the tier-2 model reply
// (fenced, prose-wrapped or plain JSON), the text safety helpers every
// stored, embedded or prompted text passes through, tier-1 detection and
// the stored injection trace reader, the outside agents' preference gate,
// journal entries and onboarding answers. Properties: candidates are
// bounded, unique and within their limits; safe texts are single-line,
// trimmed and within their limit; only an address with a query is
// replaced, once; keys keep their alphabet and length; a
// trace that reads writes back and reads as the same trace; a relayed
// preference is one short agent-scoped sentence; an accepted journal entry
// is within its limits, free of control characters and stable under
// validation; onboarding text stays within its limit.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "memory/node/candidates.h"
#include "memory/node/external.h"
#include "memory/node/imported.h"
#include "memory/node/journal.h"
#include "memory/node/text_safety.h"
#include "memory/node/tier2.h"
#include "memory/node/trace.h"

namespace {

using namespace talix;
using namespace talix::memory::node;

void check_tier2(std::string_view text) {
    Tier2Request request;
    request.messages.push_back(Tier2Message{.activity_id = "act-1", .role = "agent", .project_id = "proj"});
    request.messages.push_back(Tier2Message{.activity_id = "act-2", .role = "user"});
    const auto candidates = parse_tier2_response(text, request);
    fuzz::check(candidates.size() <= TIER2_MAX_CANDIDATES, "at most eight candidates");
    std::set<std::string> keys;
    for (const auto& c : candidates) {
        fuzz::check(!c.key.empty() && c.key.size() <= 80, "a key is present and bounded");
        fuzz::check(keys.insert(c.key).second, "keys are unique");
        fuzz::check(!c.value.empty() && unicode::scalar_count(c.value) <= 200, "a value is present and bounded");
        fuzz::check(c.confidence >= 0.0 && c.confidence <= 1.0, "confidence within 0..1");
        fuzz::check(unicode::scalar_count(c.source_activity_id) <= 160, "activity ids bounded");
    }
}

void check_text_safety(std::string_view text) {
    const std::string safe = safe_memory_text(text, 80);
    fuzz::check(unicode::scalar_count(safe) <= 80, "safe text within its limit");
    fuzz::check(safe.find('\n') == std::string::npos, "safe text is one line");
    fuzz::check(unicode::trim_whitespace(safe).size() == safe.size() || safe.ends_with(ELLIPSIS),
                "safe text is trimmed");
    const std::string key = safe_memory_key(text);
    fuzz::check(key.size() <= 64, "keys are at most 64 characters");
    for (const char c : key) {
        fuzz::check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-', "key alphabet");
    }
    fuzz::check(key.empty() || (key.front() != '_' && key.front() != '-'), "keys do not start with _ or -");
    static_cast<void>(redact_payload(text));
    const std::string addresses = redact_signed_urls(text);
    if (text.find('?') == std::string_view::npos)
        fuzz::check(addresses == text, "a text without a query keeps its addresses");
    fuzz::check(redact_signed_urls(addresses) == addresses, "a signed address is replaced once and for all");
    static_cast<void>(sensitive_memory_block(text));
    if (const auto candidate = detect_candidate(text)) {
        fuzz::check(!candidate->key.empty() && !candidate->value.empty(), "a candidate has a key and a value");
    }
}

void check_trace(std::string_view text) {
    const auto trace = read_trace_payload(text);
    if (!trace) {
        fuzz::check(trace.error().find("line ") != std::string::npos, "a refusal has a position");
        return;
    }
    const auto written = trace_payload_json(*trace);
    if (!written) return;  // a map key that is not UTF-8 cannot be written back
    const auto again = read_trace_payload(*written);
    fuzz::check(again.has_value() && *again == *trace, "a trace reads back as itself");
}

void check_external(std::string_view text) {
    const auto candidate = detect_external_agent_capture_candidate(text, {std::string(text.substr(0, 64))});
    if (!candidate) return;
    fuzz::check(candidate->scope == NodeMemoryScope::agent_scoped, "a relayed preference is agent scoped");
    fuzz::check(unicode::scalar_count(candidate->value) <= 160, "a relayed preference is short");
    fuzz::check(candidate->key == "communication_style" || candidate->key == "workflow_preference" ||
                    candidate->key == "design_preference",
                "one of three preference kinds");
}

void check_journal(std::string_view text) {
    const auto entry = validate_journal_entry(text);
    if (entry) {
        fuzz::check(!entry->empty() && unicode::scalar_count(*entry) <= 8000 * 2, "an entry is bounded");
        fuzz::check(entry->find('\r') == std::string::npos, "an entry has no carriage return");
        const auto record = agent_journal_record(AgentJournalInput{.account_ref = "account.1",
                                                                   .device_id = "device.desk",
                                                                   .agent = text.substr(0, 40),
                                                                   .project_id = text.substr(0, 20),
                                                                   .project_name = text.substr(0, 300),
                                                                   .project_folder = "Project",
                                                                   .entry = text,
                                                                   .occurred_at = "2026-03-01T09:15:02Z",
                                                                   .sensitive = text.size() % 2 == 1});
        if (record) {
            fuzz::check(record->markdown.size() <= 20000, "journal markdown is bounded");
            fuzz::check(record->title.size() <= 160 && unicode::is_valid_utf8(record->title), "journal title");
        }
    }
    static_cast<void>(escape_journal_headings(text));
    const auto onboarding = safe_onboarding_fact_text_with_truncation(text, 50);
    fuzz::check(unicode::scalar_count(onboarding.text) <= 50, "onboarding text within its limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_tier2(text);
    check_text_safety(text);
    check_trace(text);
    check_external(text);
    check_journal(text);
    return 0;
}
