#include "memory/node/journal.h"

#include <fmt/format.h>

#include <vector>

#include "base/unicode.h"
#include "memory/node/text_safety.h"
#include "memory/types/rules.h"

namespace talix::memory::node {
namespace {

constexpr std::size_t MAX_ENTRY_BYTES = 16000;
constexpr std::size_t MAX_ENTRY_CHARS = 8000;
constexpr std::size_t MAX_MARKDOWN_BYTES = 20000;
constexpr std::size_t MAX_LABEL_BYTES = 120;
constexpr std::size_t MAX_FOLDER_BYTES = 255;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view text, bool allow_line_breaks) {
    bool found = false;
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
        if (!is_control(c)) return;
        if (allow_line_breaks && (c == U'\t' || c == U'\n')) return;
        found = true;
    });
    return found;
}

bool only_of(std::string_view text, std::string_view allowed) {
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view cut_to_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string journal_agent_id(std::string_view agent) {
    const std::string name = unicode::ascii_lower(unicode::trim_whitespace(agent));
    if (types::validate_continuity_id("agentId", name)) return name;
    std::string prefixed = "agent." + name;
    if (types::validate_continuity_id("agentId", prefixed)) return prefixed;
    return "external_agent";
}

std::string journal_date(std::string_view occurred_at) {
    if (occurred_at.size() >= 10 &&
        (occurred_at.size() == 10 || (static_cast<unsigned char>(occurred_at[10]) & 0xC0) != 0x80)) {
        return std::string(occurred_at.substr(0, 10));
    }
    return std::string(occurred_at);
}

std::string project_label(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    unicode::for_each_scalar(name, [&](char32_t c, std::size_t, std::size_t) {
        unicode::append_utf8(out, is_control(c) ? U' ' : c);
    });
    return std::string(unicode::trim_whitespace(out));
}

std::string join_lines(std::initializer_list<std::string_view> parts) {
    std::string text;
    bool first = true;
    for (const auto part : parts) {
        if (!first) text += '\n';
        text.append(part);
        first = false;
    }
    return text;
}

}  // namespace

std::string escape_journal_headings(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        const std::string_view rest = unicode::trim_start(line);
        const std::string_view content = unicode::trim_end(rest);
        const bool risky = !content.empty() && (only_of(content, "=") || only_of(content, "- ") ||
                                                content.starts_with('#') || content.starts_with('<'));
        if (risky) {
            out.append(line.substr(0, line.size() - rest.size()));
            out += '\\';
            out.append(rest);
        } else {
            out.append(line);
        }
        if (end == std::string_view::npos) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

Result<std::string> validate_journal_entry(std::string_view entry) {
    std::string unified;
    unified.reserve(entry.size());
    for (std::size_t i = 0; i < entry.size(); ++i) {
        if (entry[i] == '\r' && i + 1 < entry.size() && entry[i + 1] == '\n') continue;
        unified += entry[i];
    }
    const std::string_view trimmed = unicode::trim_whitespace(unified);
    if (trimmed.empty() || trimmed.size() > MAX_ENTRY_BYTES || unicode::scalar_count(trimmed) > MAX_ENTRY_CHARS ||
        !unicode::is_valid_utf8(trimmed) || has_control(trimmed, true)) {
        return fail(std::string(JOURNAL_ENTRY_ERROR));
    }
    return escape_journal_headings(trimmed);
}

Result<ScreenedJournalEntry> screen_journal_entry(std::string_view entry, bool sensitive) {
    std::string validated = TRY(validate_journal_entry(entry));
    ScreenedJournalEntry screened;
    screened.stored_text = sensitive ? std::string(JOURNAL_HELD_BACK_TEXT) : validated;
    if (sensitive) screened.held_back_reason = std::string(JOURNAL_SENSITIVE_REASON);
    screened.entry = std::move(validated);
    return screened;
}

bool is_plain_folder_name(std::string_view folder) {
    if (folder.empty() || folder.size() > MAX_FOLDER_BYTES || folder == "." || folder == "..") return false;
    if (folder.find_first_of("/\\") != std::string_view::npos) return false;
    return unicode::is_valid_utf8(folder) && !has_control(folder, false);
}

Result<types::MemoryRecord> agent_journal_record(const AgentJournalInput& input) {
    const std::string entry = TRY(validate_journal_entry(input.entry));
    // The folder becomes a path under the agents' workspace: one plain name,
    // never a way out of "Projects".
    if (!is_plain_folder_name(input.project_folder)) return fail(std::string(JOURNAL_FOLDER_ERROR));
    const std::string body = input.sensitive ? std::string(JOURNAL_HELD_BACK_TEXT) : entry;
    const std::string agent_id = journal_agent_id(input.agent);

    // A sensitive entry's own text is hashed in as well, so two different
    // sensitive entries written in the same second stay two records.
    const std::string hash =
        input.sensitive
            ? stable_id(join_lines({input.account_ref, input.project_id, agent_id, input.occurred_at, body, entry}))
            : stable_id(join_lines({input.account_ref, input.project_id, agent_id, input.occurred_at, body}));
    const std::string short_hash = hash.substr(0, 32);
    const std::string date = journal_date(input.occurred_at);
    const std::string label = project_label(input.project_name);

    // The record of a sensitive entry holds its text, classified sensitive:
    // the ledger keeps it only sealed and shows the protected form.
    std::string markdown = fmt::format(
        "> Agent-written session journal for project {}, by {} on {}. Accepted automatically: a work log, not an "
        "owner-reviewed fact.\n\n{}",
        label, agent_id, date, entry);
    if (markdown.size() > MAX_MARKDOWN_BYTES) return fail(std::string(JOURNAL_ENTRY_ERROR));

    types::MemoryRecord record;
    record.memory_id = "memory.journal.agent." + short_hash;
    record.kind = types::MemoryKind::journal;
    record.title = fmt::format("Session journal: {} ({})", cut_to_boundary(label, MAX_LABEL_BYTES), date);
    record.markdown = std::move(markdown);
    record.data = json::Value{
        {"agentWritten", true},
        {"authorAgentId", agent_id},
        {"journalFile", fmt::format("Projects/{}/JOURNAL.md", input.project_folder)},
        {"projectFolder", input.project_folder},
        {"projectId", input.project_id},
        {"review", "accepted_automatically"},
        {"type", "session_journal"},
    };
    record.field_classification =
        input.sensitive ? types::MemoryFieldClassification::sensitive : types::MemoryFieldClassification::standard;
    record.tags = {"agent_written", "session_journal"};
    if (types::is_v1_identifier(input.project_id)) record.project_id = std::string(input.project_id);
    record.provenance = types::MemoryProvenance{
        .source_kind = "agent_session_journal",
        .source_id = std::string(input.account_ref),
        .origin_agent_id = agent_id,
        .origin_device_id = std::string(input.device_id),
        .captured_at = std::string(input.occurred_at),
        .evidence_refs = {},
    };
    record.confidence = 0.6;
    record.assertion_state = types::MemoryAssertionState::active;
    record.revision = 1;
    record.tombstone = false;
    record.hlc = types::HybridLogicalClock{
        .wall_time = std::string(input.occurred_at), .counter = 1, .node_id = std::string(input.device_id)};
    record.origin_device_id = std::string(input.device_id);
    record.event_id = "event.journal.agent." + short_hash;
    record.created_at = std::string(input.occurred_at);
    record.updated_at = std::string(input.occurred_at);
    return record;
}

}  // namespace talix::memory::node
