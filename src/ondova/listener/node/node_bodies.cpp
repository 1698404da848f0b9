#include "ondova/listener/node/node_bodies.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <span>

#include "base/json.h"
#include "base/unicode.h"
#include "ondova/listener/http_reply.h"

namespace talix::ondova::listener::node {

namespace {

constexpr std::string_view READ_SHAPE = R"(invalid_brain_request: body must be {"memoryId": string})";
constexpr std::string_view SEARCH_SHAPE = R"(invalid_brain_request: body must be {"query": string, "limit": number})";
constexpr std::string_view CONTRIBUTE_SHAPE =
    R"(invalid_brain_request: body must be {"claim": string, "provenance": string, "quote": string})";
constexpr std::string_view JOURNAL_SHAPE =
    R"(invalid_journal_request: body must be {"project": string, "entry": string})";
constexpr std::string_view PROJECT_SHAPE = R"(invalid_project_request: body must be {"name": string, "goal": string})";
constexpr std::string_view CONTEXT_SHAPE = "invalid_node_context: body does not match the Node context contract";

bool has_control_character(std::string_view text) {
    bool found = false;
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) found = true;
    });
    return found;
}

// The body as one document. None for a body that is JSON only when a
// repeated member is allowed: a repeated member does not fit any record.
Result<std::optional<json::Value>> strict_body(std::string_view body) {
    auto lenient = TRY(json_body(body));
    if (body.empty()) return std::optional<json::Value>(std::move(lenient));
    auto strict = json::parse_strict(body);
    if (!strict) return std::optional<json::Value>();
    return std::optional<json::Value>(std::move(*strict));
}

// The members of a record in declared order, each null when absent: an
// object with only these names, or an array of `min_elements` to all of
// them by position. False when the value fits neither form.
bool record_members(const json::Value& value, std::span<const std::string_view> names, std::size_t min_elements,
                    std::vector<const json::Value*>& out) {
    out.assign(names.size(), nullptr);
    if (value.is_array()) {
        if (value.size() < min_elements || value.size() > names.size()) return false;
        for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
        return true;
    }
    if (!value.is_object()) return false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::size_t i = 0;
        while (i < names.size() && names[i] != it.key()) ++i;
        if (i == names.size()) return false;
        out[i] = &*it;
    }
    return true;
}

// The body as one strict document, none when it is not one.
std::optional<json::Value> strict_or_none(std::string_view body) {
    auto parsed = strict_body(body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

bool is_null_or_absent(const json::Value* member) { return !member || member->is_null(); }

// Optional text: absent or null gives none; another type is a mismatch.
bool optional_text(const json::Value* member, std::optional<std::string>& out) {
    out.reset();
    if (is_null_or_absent(member)) return true;
    if (!member->is_string()) return false;
    out = member->get<std::string>();
    return true;
}

}  // namespace

Result<void> check_brain_loopback(std::string_view bind_host) {
    const std::string host(bind_host);
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        if ((ntohl(v4.s_addr) >> 24) == 127) return {};
        return fail(std::string(TRANSPORT_REPAIR));
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0)
        return {};
    return fail(std::string(TRANSPORT_REPAIR));
}

Result<std::string> read_brain_read_body(std::string_view body) {
    if (body.size() > BRAIN_BODY_LIMIT) return fail("invalid_brain_request: request body exceeds 8 KiB");
    const auto parsed = TRY(strict_body(body));
    static constexpr std::array<std::string_view, 1> NAMES = {"memoryId"};
    std::vector<const json::Value*> members;
    if (!parsed || !record_members(*parsed, NAMES, 1, members) || !members[0] || !members[0]->is_string())
        return fail(std::string(READ_SHAPE));
    auto id = memory::brain::validate_brain_memory_id(members[0]->get_ref<const std::string&>());
    if (!id) return fail("invalid_brain_request: " + id.error());
    return std::move(*id);
}

Result<BrainSearchBody> read_brain_search_body(std::string_view body) {
    if (body.size() > BRAIN_BODY_LIMIT) return fail("invalid_brain_request: request body exceeds 8 KiB");
    const auto parsed = TRY(strict_body(body));
    static constexpr std::array<std::string_view, 2> NAMES = {"query", "limit"};
    std::vector<const json::Value*> members;
    if (!parsed || !record_members(*parsed, NAMES, 1, members) || !members[0] || !members[0]->is_string())
        return fail(std::string(SEARCH_SHAPE));
    BrainSearchBody out;
    if (!is_null_or_absent(members[1])) {
        if (!members[1]->is_number_unsigned()) return fail(std::string(SEARCH_SHAPE));
        out.limit = members[1]->get<std::uint64_t>();
    }
    auto query = memory::brain::validate_brain_query(members[0]->get_ref<const std::string&>());
    if (!query) return fail("invalid_brain_request: " + query.error());
    out.query = std::move(*query);
    return out;
}

Result<memory::brain::ValidatedBrainContribution> read_brain_contribute_body(std::string_view body) {
    if (body.size() > CONTRIBUTE_BODY_LIMIT) return fail("invalid_brain_request: request body exceeds 64 KiB");
    const auto parsed = TRY(strict_body(body));
    static constexpr std::array<std::string_view, 4> NAMES = {"claim", "provenance", "quote", "sensitive"};
    std::vector<const json::Value*> members;
    std::optional<std::string> quote;
    if (!parsed || !record_members(*parsed, NAMES, 2, members) || !members[0] || !members[0]->is_string() ||
        !members[1] || !members[1]->is_string() || !optional_text(members[2], quote) ||
        (members[3] && !members[3]->is_boolean()))
        return fail(std::string(CONTRIBUTE_SHAPE));
    const bool sensitive = members[3] && members[3]->get<bool>();
    auto valid = memory::brain::validate_brain_contribute(members[0]->get_ref<const std::string&>(),
                                                          members[1]->get_ref<const std::string&>(), quote, sensitive);
    if (valid) return std::move(*valid);
    const std::string_view e = valid.error();
    if (e.starts_with("brain contribute claim must be "))
        return fail("invalid_brain_request: brain contribute claim has invalid length or characters");
    if (e.starts_with("brain contribute quote must be "))
        return fail("invalid_brain_request: brain contribute quote has invalid length or characters");
    if (e.starts_with("brain contribute provenance must be "))
        return fail("invalid_brain_request: brain contribute provenance must be owner_stated or agent_inferred");
    if (e == "owner_stated contribute requires a quote")
        return fail("invalid_brain_request: owner_stated contribute requires a quote");
    return fail("invalid_brain_request: brain contribute validation failed");
}

Result<std::string> validate_node_reference(std::string_view name, std::string_view value, std::size_t max_chars) {
    const std::string_view trimmed = unicode::trim_whitespace(value);
    if (trimmed.empty() || unicode::scalar_count(trimmed) > max_chars || has_control_character(trimmed))
        return fail("invalid_node_context: " + std::string(name) + " is invalid");
    return std::string(trimmed);
}

Result<ValidatedNodeContext> read_node_context_body(std::string_view body) {
    if (body.size() > CONTEXT_BODY_LIMIT) return fail("invalid_node_context: request body exceeds 64 KiB");
    const auto parsed = TRY(strict_body(body));
    static constexpr std::array<std::string_view, 4> NAMES = {"conversationRef", "messages", "text", "projectId"};
    static constexpr std::array<std::string_view, 3> MESSAGE_NAMES = {"text", "role", "messageRef"};
    std::vector<const json::Value*> members;
    std::optional<std::string> text;
    std::optional<std::string> project;
    if (!parsed || !record_members(*parsed, NAMES, 1, members) || !members[0] || !members[0]->is_string() ||
        (!is_null_or_absent(members[1]) && !members[1]->is_array()) || !optional_text(members[2], text) ||
        !optional_text(members[3], project))
        return fail(std::string(CONTEXT_SHAPE));

    // Every element's shape first: a mismatch anywhere is the contract error.
    struct WireMessage {
        std::string text;
        std::optional<std::string> role;
        std::optional<std::string> message_ref;
    };
    std::vector<WireMessage> wire;
    if (!is_null_or_absent(members[1])) {
        for (const json::Value& element : *members[1]) {
            if (element.is_string()) {
                wire.push_back({element.get<std::string>(), std::nullopt, std::nullopt});
                continue;
            }
            std::vector<const json::Value*> fields;
            WireMessage message;
            if (!element.is_object() || !record_members(element, MESSAGE_NAMES, 1, fields) || !fields[0] ||
                !fields[0]->is_string() || !optional_text(fields[1], message.role) ||
                !optional_text(fields[2], message.message_ref))
                return fail(std::string(CONTEXT_SHAPE));
            message.text = fields[0]->get<std::string>();
            wire.push_back(std::move(message));
        }
    }

    ValidatedNodeContext out;
    out.conversation_ref = TRY(validate_node_reference("conversationRef", members[0]->get_ref<const std::string&>(),
                                                       MAX_CONVERSATION_REF_CHARS));
    if (out.conversation_ref.starts_with(CONTRIBUTE_CONVERSATION_PREFIX))
        return fail("invalid_node_context: conversationRef is invalid");
    if (project) out.project_id = TRY(validate_node_reference("projectId", *project, MAX_PROJECT_ID_CHARS));
    for (WireMessage& message : wire) {
        if (message.role) {
            const std::string role = unicode::ascii_lower(unicode::trim_whitespace(*message.role));
            if (role != "user" && role != "agent" && role != "assistant" && role != "observation")
                return fail("invalid_node_context: message role is invalid");
        }
        ValidatedNodeContextMessage validated{std::move(message.text), std::nullopt};
        if (message.message_ref)
            validated.message_ref = TRY(validate_node_reference("messageRef", *message.message_ref,
                                                                MAX_MESSAGE_REF_CHARS));
        out.messages.push_back(std::move(validated));
    }
    if (text) out.messages.push_back({std::move(*text), std::nullopt});
    if (out.messages.empty() || out.messages.size() > MAX_CONTEXT_MESSAGES)
        return fail("invalid_node_context: provide 1 to 32 messages");
    std::size_t total = 0;
    for (const ValidatedNodeContextMessage& message : out.messages) {
        const std::size_t chars = unicode::scalar_count(message.text);
        if (chars > MAX_CONTEXT_MESSAGE_CHARS || unicode::is_blank(message.text))
            return fail("invalid_node_context: each message must be 1 to 1200 characters");
        total += chars;  // at most 32 * 1200: no overflow
    }
    if (total > MAX_CONTEXT_TOTAL_CHARS) return fail("invalid_node_context: message content exceeds 16000 characters");
    return out;
}

Result<JournalRequest> read_journal_body(std::string_view body) {
    if (body.size() > JOURNAL_BODY_LIMIT) return fail("invalid_journal_request: request body exceeds 64 KiB");
    const std::optional<json::Value> strict = strict_or_none(body);
    static constexpr std::array<std::string_view, 3> NAMES = {"project", "entry", "sensitive"};
    std::vector<const json::Value*> members;
    if (!strict || !record_members(*strict, NAMES, 2, members) || !members[0] || !members[0]->is_string() ||
        !members[1] || !members[1]->is_string() || (members[2] && !members[2]->is_boolean()))
        return fail(std::string(JOURNAL_SHAPE));
    return JournalRequest{members[0]->get<std::string>(), members[1]->get<std::string>(),
                          members[2] && members[2]->get<bool>()};
}

Result<std::string> validate_journal_project(std::string_view project) {
    const std::string_view trimmed = unicode::trim_whitespace(project);
    if (trimmed.empty() || unicode::scalar_count(trimmed) > MAX_JOURNAL_PROJECT_CHARS || has_control_character(trimmed))
        return fail("invalid_journal_request: project must be a project id, folder or name");
    return std::string(trimmed);
}

Result<ProjectCreateRequest> read_project_create_body(std::string_view body) {
    if (body.size() > PROJECT_BODY_LIMIT) return fail("invalid_project_request: request body exceeds 16 KiB");
    const std::optional<json::Value> strict = strict_or_none(body);
    static constexpr std::array<std::string_view, 2> NAMES = {"name", "goal"};
    std::vector<const json::Value*> members;
    ProjectCreateRequest out;
    if (!strict || !record_members(*strict, NAMES, 1, members) || !members[0] || !members[0]->is_string() ||
        !optional_text(members[1], out.goal))
        return fail(std::string(PROJECT_SHAPE));
    out.name = members[0]->get<std::string>();
    return out;
}

Result<KnowledgeImportRequest> read_knowledge_import_body(std::string_view body) {
    if (body.size() > KNOWLEDGE_IMPORT_BODY_LIMIT)
        return fail("invalid_knowledge_import: request body exceeds 16 KiB");
    const std::optional<json::Value> strict = strict_or_none(body);
    static constexpr std::array<std::string_view, 3> NAMES = {"path", "mode", "label"};
    std::vector<const json::Value*> members;
    if (!strict || !strict->is_object() || !record_members(*strict, NAMES, 2, members) || !members[0] ||
        !members[0]->is_string() || !members[1] || !members[1]->is_string() ||
        (members[2] && !members[2]->is_string()))
        return fail("invalid_knowledge_import: body must contain path and mode");
    const std::string& mode = members[1]->get_ref<const std::string&>();
    if (mode != "add" && mode != "sync") return fail("invalid_knowledge_import: mode must be add or sync");
    KnowledgeImportRequest out{members[0]->get<std::string>(), mode == "sync", std::nullopt};
    if (members[2]) {
        const std::string& label = members[2]->get_ref<const std::string&>();
        if (unicode::scalar_count(label) > MAX_KNOWLEDGE_LABEL_CHARS || has_control_character(label))
            return fail("invalid_knowledge_import: label is invalid");
        out.label = label;
    }
    return out;
}

Result<std::string> read_node_card_query(const QueryMap& query) {
    const auto found = query.find("q");
    if (found == query.end()) return fail("invalid_node_query: q is required");
    if (unicode::is_blank(found->second) || unicode::scalar_count(found->second) > MAX_CARD_QUERY_CHARS)
        return fail("invalid_node_query: q must be a message up to 1200 characters");
    return found->second;
}

}  // namespace talix::ondova::listener::node
