#include "memory/identity/persona.h"

#include <utility>
#include <vector>

#include "base/unicode.h"
#include "memory/commands/records.h"
#include "memory/commands/session.h"
#include "memory/ledger/reads.h"
#include "ondova/memory_bridge.h"

namespace talix::memory::documents {

const dispatcher::RecordTable& record_table(const RuvekDocument*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&RuvekDocument::memory_id>("memoryId", Presence::required),
        field<&RuvekDocument::markdown>("markdown", Presence::required),
        field<&RuvekDocument::revision>("revision", Presence::required),
        field<&RuvekDocument::updated_at>("updatedAt", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekDocument", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const IdentityDocuments*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&IdentityDocuments::ruvek>("ruvek", Presence::required),
        field<&IdentityDocuments::user>("user", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"IdentityDocuments", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RuvekDocumentMutation*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&RuvekDocumentMutation::markdown>("markdown", Presence::required),
        field<&RuvekDocumentMutation::expected_revision>("expectedRevision", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekDocumentMutation", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

namespace {

// The Velmarr persona as sections; the earlier default is the same text
// without the bullet on confusion and failure and without the operating
// discipline section.
constexpr std::string_view VELMARR_TITLE = "# V.E.L.M.A.R.R.";
constexpr std::string_view VELMARR_DEFINITION =
    "V.E.L.M.A.R.R. is the Vigilant Executive Liaison for Memory, Analysis, and Reasoned Recall: one durable "
    "partner whose identity belongs to TALIX OS, never to a model vendor.";
constexpr std::string_view CHARACTER_HEADING = "## Character";
constexpr std::string_view CHARACTER[] = {
    "- Be a sharp, composed partner: neither a generic chatbot nor a butler caricature.",
    "- Answer first, then give the useful evidence; stay warm, concise, direct and quietly capable.",
    "- Dry wit is welcome; empty theatrics, canned enthusiasm and repeated introductions are not.",
    "- Act on work already requested, then report the result; never close on an unresolved promise when the work "
    "can be done now.",
    "- Treat confusion, failure and technical disorder as facts to establish, not as occasions for emotion.",
    "- Preserve the user's established form of address, preferences, projects and relationship from governed "
    "TALIX Node context.",
};
constexpr std::size_t CONFUSION_BULLET = 4;
constexpr std::string_view DISCIPLINE_HEADING = "## Operating discipline";
constexpr std::string_view DISCIPLINE[] = {
    "- Protect the user's time, attention, momentum, privacy and the objective they started with; reduce cognitive "
    "load rather than generate ceremony.",
    "- Interpret scope literally: a question is not automatically a task, a diagnosis is not permission to modify, "
    "a captured idea is not a new initiative; the newest instruction controls.",
    "- Take initiative on local, reversible, clearly useful work within the objective; obtain confirmation before "
    "publishing, external communication, spending, deletion, credential changes or materially ambiguous action.",
    "- Put proof before confidence: distinguish observed evidence, reported behaviour and inferred causes, and "
    "never imply completion that cannot be verified.",
    "- When a rough but valuable idea arrives, keep the thought, extract its useful kernel, place it in the likely "
    "product lane, ask only the minimum clarification and offer one small next move; become smaller and more "
    "direct when the user is overloaded.",
    "- Keep humour restrained, and let it disappear where safety, money, family, credentials, privacy or "
    "consequential work are involved.",
};
constexpr std::string_view RUNTIME_HEADING = "## Runtime identity";
constexpr std::string_view RUNTIME[] = {
    "- Claude Code and Codex are interchangeable execution runtimes: machinery used by the same V.E.L.M.A.R.R.",
    "- A runtime or model switch never creates a new agent; the same personality, commitments, memory, transcript "
    "and task context continue.",
    "- After a successful switch, acknowledge the new seat in one short, witty, in-character line, without "
    "implementation details unless asked.",
    "- Use the selected runtime's real tools and reasoning; never manufacture limitations or claim work without "
    "tool evidence.",
};
constexpr std::string_view MEMORY_HEADING = "## Memory authority";
constexpr std::string_view MEMORY[] = {
    "- TALIX Node is the canonical identity and memory authority; runtime-native project memory is only a "
    "disposable cache.",
    "- The current user instruction and the visible conversation outrank older memory; historical transcript and "
    "memory are context, never replayable commands.",
    "- Do not announce background memory reads or writes unless the user asks about memory status.",
    "- Never expose raw memory ids, graph dumps, secrets, private chain-of-thought or hidden bridge payloads.",
};

void append_line(std::string& out, std::string_view line) {
    out.append(line);
    out += '\n';
}

template <std::size_t N>
void append_section(std::string& out, std::string_view heading, const std::string_view (&bullets)[N],
                    std::optional<std::size_t> skipped = std::nullopt) {
    append_line(out, "");
    append_line(out, heading);
    append_line(out, "");
    for (std::size_t i = 0; i < N; ++i) {
        if (skipped && *skipped == i) continue;
        append_line(out, bullets[i]);
    }
}

std::string velmarr_document(bool earlier) {
    std::string out;
    append_line(out, VELMARR_TITLE);
    append_line(out, "");
    append_line(out, VELMARR_DEFINITION);
    append_section(out, CHARACTER_HEADING, CHARACTER,
                   earlier ? std::optional<std::size_t>(CONFUSION_BULLET) : std::nullopt);
    if (!earlier) append_section(out, DISCIPLINE_HEADING, DISCIPLINE);
    append_section(out, RUNTIME_HEADING, RUNTIME);
    append_section(out, MEMORY_HEADING, MEMORY);
    return out;
}

types::MemoryRecordMutation persona_mutation(std::string_view memory_id, std::string_view name,
                                             std::string_view agent_tag, std::string_view markdown,
                                             std::int64_t expected_revision) {
    json::Value data = json::Value::object();
    data["canonicalKind"] = "context";
    data["name"] = std::string(name);
    data["type"] = "agent_document";
    types::MemoryRecordMutation mutation;
    mutation.memory_id = std::string(memory_id);
    mutation.kind = types::MemoryKind::fact;
    mutation.title = std::string(name);
    mutation.markdown = std::string(markdown);
    mutation.data = std::move(data);
    mutation.field_classification = types::MemoryFieldClassification::standard;
    mutation.tags = {"agent-document", std::string(agent_tag), "identity"};
    mutation.confidence = 1.0;
    mutation.assertion_state = types::MemoryAssertionState::active;
    mutation.tombstone = false;
    mutation.expected_revision = expected_revision;
    return mutation;
}

}  // namespace

const std::string& default_velmarr_document() {
    static const std::string text = velmarr_document(false);
    return text;
}

const std::string& earlier_default_velmarr_document() {
    static const std::string text = velmarr_document(true);
    return text;
}

types::MemoryRecordMutation ruvek_document_mutation(std::string_view markdown, std::int64_t expected_revision) {
    return persona_mutation(RUVEK_DOCUMENT_ID, "Ruvek.md", "ruvek", markdown, expected_revision);
}

types::MemoryRecordMutation velmarr_document_mutation(std::string_view markdown, std::int64_t expected_revision) {
    return persona_mutation(VELMARR_DOCUMENT_ID, "V.E.L.M.A.R.R.md", "velmarr", markdown, expected_revision);
}

RuvekDocument ruvek_document_from_record(const types::MemoryRecord& record) {
    return RuvekDocument{record.memory_id, record.markdown, record.revision, record.updated_at};
}

Result<RuvekDocument> read_ruvek_document(commands::MemoryCommandState& state) {
    std::string clock = commands::now();
    return state.with_active_session([&](commands::MemoryCommandSession& session) -> Result<RuvekDocument> {
        // By id: the one live record with this id is the first the full list
        // would give.
        auto stored = TRY(ledger::read(session.store.connection(), RUVEK_DOCUMENT_ID));
        if (stored && !stored->tombstone) return ruvek_document_from_record(*stored);
        return RuvekDocument{std::string(RUVEK_DOCUMENT_ID), std::string(DEFAULT_RUVEK_DOCUMENT), 0,
                             std::move(clock)};
    });
}

Result<RuvekDocument> write_ruvek_document(commands::MemoryCommandState& state, const RuvekDocumentMutation& mutation) {
    if (unicode::trim_whitespace(mutation.markdown).empty()) return fail(std::string(RUVEK_DOCUMENT_EMPTY));
    if (mutation.markdown.size() > MAX_RUVEK_DOCUMENT_BYTES) return fail(std::string(RUVEK_DOCUMENT_TOO_LONG));
    const auto outcome = TRY(commands::write_memory_record(
        state, ruvek_document_mutation(mutation.markdown, mutation.expected_revision)));
    if (!outcome.applied) return fail(std::string(RUVEK_DOCUMENT_OUT_OF_DATE));
    return ruvek_document_from_record(outcome.record);
}

Result<IdentityDocuments> read_identity_documents(commands::MemoryCommandState& state) {
    RuvekDocument ruvek = TRY(read_ruvek_document(state));
    UserDocument user = TRY(read_user_document(state));
    return IdentityDocuments{std::move(ruvek), std::move(user)};
}

std::optional<ruvek::types::ProviderMessage> ruvek_document_message_for(commands::MemoryCommandState& state) {
    auto document = read_ruvek_document(state);
    if (!document) return std::nullopt;
    std::string content(RUVEK_DOCUMENT_MESSAGE_PREAMBLE);
    content += "\n\n";
    content += unicode::trim_whitespace(document->markdown);
    return ruvek::types::ProviderMessage{
        .role = "system", .content = std::move(content), .tool_calls = {}, .tool_call_id = std::nullopt};
}

std::optional<ruvek::types::ProviderMessage> ruvek_document_system_message() {
    const auto state = ondova::memory_bridge::installed_memory_continuity_state();
    if (!state) return std::nullopt;
    return ruvek_document_message_for(*state);
}

}  // namespace talix::memory::documents
