#include "native_lanes/observation.h"

#include <memory>

#include <fmt/format.h>

#include "native_lanes/execution.h"
#include "native_lanes/frame.h"
#include "native_lanes/settings.h"
#include "ruvek/provider/client.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"
#include "zurirorer/schema.h"

namespace talix::native_lanes {

namespace {

// Decodes the code point at `i` of valid UTF-8 and its length.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
        length = 1;
        return byte;
    }
    length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    char32_t value = byte & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
        value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return value;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space from both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!is_white_space(code_point_at(text, begin, length))) break;
        begin += length;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        std::size_t length = 0;
        const bool space = is_white_space(code_point_at(text, i, length));
        i += length;
        if (!space) end = i;
    }
    return text.substr(begin, end - begin);
}

std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80 ? 1 : (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3
                                           : (byte & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

constexpr std::string_view TRANSITIONS[] = {"blocked",  "waitingOnYou",    "verifiedDone", "evidenceRejected",
                                            "terminal", "observationLost", "observe"};

std::optional<std::string> string_member(const json::Value& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

struct Capture {
    zurirorer::WorkSnapshot snapshot;
    ruvek::types::RuvekProviderState state;
    std::string model;
    accounts::authority::ActiveAccountAuthority authority;
    std::string hash;
};

}  // namespace

void to_json(json::Ordered& out, const ZurirorerObservationDraft& draft) {
    out = json::Ordered::object();
    out["transition"] = draft.transition;
    out["summary"] = draft.summary;
    out["confidence"] = draft.confidence;
}

std::string zurirorer_prompt(const zurirorer::WorkSnapshot& s) {
    std::string prompt;
    prompt += "You are TALIX Zurirorer. Review this work snapshot and return JSON only.\n";
    prompt += "Do not invent proof, credentials, or identifiers. Do not quote secrets.\n";
    prompt += "Allowed transitions: blocked, waitingOnYou, verifiedDone, evidenceRejected, terminal, observationLost, "
              "observe.\n";
    prompt += "Schema: {\"transition\":\"waitingOnYou\",\"summary\":\"short operator-safe note\",\"confidence\":\"low|"
              "medium|high\"}\n";
    prompt += "Snapshot:\n";
    prompt += fmt::format("- lifecycle: {}\n", zurirorer::state_name(s.lifecycle));
    prompt += fmt::format("- evidence: {}\n", zurirorer::state_name(s.evidence));
    prompt += fmt::format("- observation: {}\n", zurirorer::state_name(s.observation));
    prompt += fmt::format("- interruptRequested: {}\n", s.interrupt_requested ? "true" : "false");
    prompt += fmt::format("- interruptAcknowledged: {}\n", s.interrupt_acknowledged ? "true" : "false");
    prompt += fmt::format("- lastLocalSequence: {}\n", s.last_local_sequence);
    return prompt;
}

ruvek::types::ProviderChatRequest zurirorer_chat_request(std::string_view model_id,
                                                         const zurirorer::WorkSnapshot& snapshot) {
    ruvek::types::ProviderChatRequest request;
    request.model = std::string(model_id);
    request.messages.push_back({"user", zurirorer_prompt(snapshot), {}, std::nullopt});
    return request;
}

std::optional<ZurirorerObservationDraft> parse_zurirorer_observation(std::string_view reply) {
    if (reply.size() > MAX_OBSERVATION_REPLY_BYTES || !valid_utf8(reply)) return std::nullopt;
    auto value = json::parse_strict(trim_unicode(reply));
    if (!value || !value->is_object()) return std::nullopt;
    auto transition = string_member(*value, "transition");
    if (!transition) return std::nullopt;
    auto summary = string_member(*value, "summary");
    if (!summary) return std::nullopt;
    std::string confidence = string_member(*value, "confidence").value_or("low");

    ZurirorerObservationDraft draft;
    draft.transition = std::string(trim_unicode(*transition));
    draft.summary = std::string(trim_unicode(*summary));
    draft.confidence = std::string(trim_unicode(confidence));
    for (char& c : draft.confidence)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (draft.summary.empty() || scalar_count(draft.summary) > MAX_OBSERVATION_SUMMARY_CHARACTERS) return std::nullopt;
    bool known = false;
    for (const auto t : TRANSITIONS) known = known || draft.transition == t;
    if (!known) return std::nullopt;
    if (draft.confidence != "low" && draft.confidence != "medium" && draft.confidence != "high") return std::nullopt;
    return draft;
}

Result<ZurirorerObservationDraft> complete_checked_zurirorer_observation(ruvek::provider::RuvekProviderClient& client,
                                                                         std::string_view model_id,
                                                                         const zurirorer::WorkSnapshot& snapshot,
                                                                         const ObservationContext&,
                                                                         const BindingCheck& binding_check) {
    TRY(binding_check());
    auto reply = client.complete(zurirorer_chat_request(model_id, snapshot));
    TRY(binding_check());
    if (!reply) return fail(reply.error());
    auto draft = parse_zurirorer_observation(reply->content.value_or(std::string()));
    if (!draft) return fail(std::string(OBSERVATION_CONTRACT_BROKEN));
    return std::move(*draft);
}

Result<std::string> read_zurirorer_observation_prompt(std::string_view work_id) {
    const auto root = TRY(initialized_workspace_root(workspace::WorkspaceUse::reading));
    auto guard = TRY(accounts::authority::transition());
    auto db = TRY(workspace::open_database(root));
    const auto authority = TRY(signed_in_authority(db));
    auto held = [&]() -> Result<std::string> {
        TRY(zurirorer::initialize_schema(db));
        const auto snapshot = TRY(zurirorer::read_work_snapshot(db, authority.owner_account_ref, work_id));
        return zurirorer_prompt(snapshot);
    }();
    TRY(accounts::authority::assert_unchanged(db, authority));
    return held;
}

Result<ZurirorerObservationDraft> run_zurirorer_observation(std::string_view work_id) {
    Capture capture;
    std::filesystem::path root = TRY(initialized_workspace_root());
    {
        auto guard = TRY(accounts::authority::transition());
        auto db = TRY(workspace::open_database(root));
        const auto authority = TRY(signed_in_authority(db));
        auto held = [&]() -> Result<void> {
            TRY(zurirorer::initialize_schema(db));
            capture.snapshot = TRY(zurirorer::read_work_snapshot(db, authority.owner_account_ref, work_id));
            auto execution = TRY(resolve_lane_execution(db, authority.owner_account_ref, NativeLane::zurirorer));
            capture.state = std::move(execution.provider_state);
            capture.model = std::move(execution.model);
            capture.authority = TRY(accounts::authority::active_read_only(db));
            capture.hash = TRY(execution_binding_hash(db, authority.owner_account_ref, NativeLane::zurirorer));
            return {};
        }();
        TRY(accounts::authority::assert_unchanged(db, authority));
        TRY(held);
    }
    auto client = TRY(ruvek::provider::TalixProviderClient::from_state_with_credentials(
        capture.state, std::make_shared<ruvek::provider::OsKeyringCredentialSource>(),
        ruvek::provider::provider_endpoints_from_settings(capture.state.provider, capture.state.method)));
    root = TRY(workspace::workspace_root());
    const ObservationContext context{root, capture.authority, capture.hash};
    const BindingCheck check = [&]() -> Result<void> {
        auto guard = TRY(accounts::authority::transition());
        auto db = TRY(workspace::open_database(context.root));
        return assert_execution_binding_current(db, context.authority, NativeLane::zurirorer, context.expected_hash);
    };
    return complete_checked_zurirorer_observation(client, capture.model, capture.snapshot, context, check);
}

}  // namespace talix::native_lanes
