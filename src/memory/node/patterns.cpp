#include "memory/node/patterns.h"

#include <array>

namespace talix::memory::node {
namespace {

// One or two name words: an ASCII letter, then at most 40 letters, ".",
// apostrophes or "-".
#define TALIX_NAME_WORDS R"(([A-Za-z][A-Za-z.'-]{0,40}(?:\s+[A-Za-z][A-Za-z.'-]{0,40})?))"
// Provider keys and tokens by their issued prefixes: the ledger's credential
// screen knows each of them, so the free-text redaction must too.
#define TALIX_SK_KEY                                                                                             \
    R"(\b(?:sk-(?:proj-)?[A-Za-z0-9_-]{8,}\b|sk_proj_[A-Za-z0-9_-]{8,}\b|gh[opsur]_[A-Za-z0-9]{16,}\b)"           \
    R"(|github_pat_[A-Za-z0-9_]{16,}\b|xox[abeoprs]-[A-Za-z0-9-]{8,}\b|xapp-[A-Za-z0-9-]{8,}\b)"                 \
    R"(|A(?:KIA|SIA)[A-Z0-9]{12,}\b|AIza[A-Za-z0-9_-]{16,}\b))"

constexpr std::array SINGLE_PATTERNS{
    PatternText{"jwt_pattern", R"(\b[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,}\b)"},
    PatternText{"bearer_pattern", R"((?i)\bbearer\s+[A-Za-z0-9._~+/\-]+=*)"},
    PatternText{"bearer_token_pattern", R"((?i)\bbearer\s+[A-Za-z0-9._-]{8,})"},
    PatternText{"sk_key_pattern", TALIX_SK_KEY},
    PatternText{"secret_pattern",
                R"((?i)\b(api[_-]?key|access[_-]?token|refresh[_-]?token|oauth[_-]?token|token|authorization|bearer|password|secret|setup[_-]?code|pairing[_-]?code|private[_-]?key)\b|)" TALIX_SK_KEY},
    PatternText{"assignment_pattern",
                R"((?i)\b(api[_-]?key|access[_-]?token|refresh[_-]?token|oauth[_-]?token|session[_-]?token|token|authorization|pairing[_-]?code|setup[_-]?code|password|secret|private[_-]?key)\b(\s*[:=]\s*)["']?[^"',\s}]+)"},
    PatternText{"credential_phrase_pattern",
                R"((?i)\b(api[ _-]?key|access[ _-]?token|refresh[ _-]?token|oauth[ _-]?token|session[ _-]?token|pairing[ _-]?code|setup[ _-]?code|password|passcode|passphrase|secret|private[ _-]?key)\b(\s+(?:[^"',\s}:=]+\s+){0,3}?(?:is|to|was)\s+|\s+)(["']?[^"',\s}:=][^"',\s}]*))"},
    PatternText{"sensitive_url_parameter_pattern",
                R"((?i)([?&](?:sig|signature|api[_-]?key|access[_-]?token|token|auth|authorization|code|secret)=)[^&#\s]+)"},
    PatternText{"signed_url_pattern", R"(https?://\S+\?\S+)"},
    PatternText{"credential_label_pattern",
                R"((?i)\b(api[_ -]?key|access[_ -]?token|refresh[_ -]?token|oauth[_ -]?token|bearer[_ -]?token|secret[_ -]?key|private[_ -]?key|client[_ -]?secret|setup[_ -]?code|pairing[_ -]?code)\b)"},
    PatternText{"credential_assignment_pattern",
                R"((?i)\b(password|passwd|pwd|api[_ -]?key|secret|token|auth)\b\s*[:=]\s*\S{4,})"},
    PatternText{"entropy_token_pattern", R"(^[A-Za-z0-9+_=-]+$)"},
    PatternText{"sensitive_category_pattern",
                R"((?i)\b(ssn|social security|medical|health|diagnosed|diagnosis|medication|lawyer|lawsuit|criminal|arrested|felony|political|religion|religious|christian|muslim|jewish|democrat|republican|vote|voting|precise address|home address|i live at)\b)"},
    PatternText{"whitespace_pattern", R"(\s+)"},
    PatternText{"inline_whitespace_pattern", R"([ \t]+)"},
    PatternText{"key_pattern", R"([^a-z0-9_\-]+)"},
    PatternText{"analyzer_key_pattern", R"([^a-z0-9_.:\-]+)"},
    PatternText{"non_identity_chars_pattern", R"([^a-z0-9' ])"},
    PatternText{"name_cleanup_pattern", R"([^A-Za-z.'\-\s])"},
    PatternText{"direct_address_pattern",
                R"((?i)^(?:(?:hey|hi|hello|yo|ok|okay)[,\s]+)?(?:ruvek|wenlo|pakri|talix|ondova)?[,.;:!?\s]*(.+)$)"},
    PatternText{"goal_pattern", R"((?i)\bmy\s+(?:goal|objective)\s+(?:is|=)\s+([^.!?\n]{2,120})(?:[.!?]|$))"},
    PatternText{"task_pattern", R"((?i)\bmy\s+(?:task|next task|todo|to do)\s+(?:is|=)\s+([^.!?\n]{2,120})(?:[.!?]|$))"},
    PatternText{"issue_goal_pattern",
                R"((?i)\bi\s+(?:really\s+)?need\s+to\s+((?:fix|improve|change|resolve)\s+[^.!?\n]{2,150})(?:[.!?]|$))"},
    PatternText{"self_email_pattern",
                R"((?i)\bmy\s+(?:email|e-mail)\s+(?:is|=)\s+([A-Z0-9._%+\-]+@[A-Z0-9.\-]+\.[A-Z]{2,})\b)"},
    PatternText{"friend_name_pattern",
                R"((?i)\bmy\s+friend(?:'s|s)?\s+name\s+is\s+([A-Za-z][A-Za-z .'\-]{0,60})(?:[.!?]|$))"},
    PatternText{"family_relationship_pattern",
                R"((?i)\bmy\s+(dad|father|mom|mother|parent|wife|husband|partner|son|daughter|brother|sister|grandfather|grandmother|grandpa|grandma)(?:'s|s)?\s+name\s+is\s+([A-Za-z][A-Za-z '\-]{0,60})(?:[.!?]|$))"},
    PatternText{"tier2_identity_claim_pattern",
                R"((?i)\b(my name is|call me|i am called|i'?m called|preferred name is|the name is|refer to me as|your name is|the user'?s name is|user is named)\b)"},
    PatternText{"external_identity_claim_pattern",
                R"((?i)\b(my name is|call me|i am called|i'?m called|preferred name is|the name is|refer to me as|your name is)\b)"},
    PatternText{"operational_noise_pattern",
                R"((?i)\b(generated image|gpt-image|image generation|tool transparency|active thinking|bridge progress|bridge request|bridge seat|bridge seats|bridge topology|external bridge|durable bridge|runtime event|runtime status|runtime tool[-_\s]?send|tool[-_\s]?send|tool[-_\s]?call|codex work order|work order drafted|request accepted|final reply received|proof posted|task completed|failed action|old failed action|provider compute|memory injection trace|context card injected|status payload|debug payload|bridge payload)\b)"},
    PatternText{"operational_subject_pattern",
                R"((?i)\b(bridge|topology|runtime|tool[-_\s]?send|tool[-_\s]?call|work order|operational|routing|route|seat|seats|pairing|adapter|queue|daemon|heartbeat|failure|failed action)\b)"},
    PatternText{"echo_marker_pattern", R"((?i)(\(from |; high confidence\)|talix node))"},
    PatternText{"report_marker_pattern",
                R"((?i)(#{2,}|`{3,}|~{3,}|\|| preview published|preview published|reason\s*=|\bhttps?://|\br=\d))"},
    // assignment_pattern with its value (and the opening quote before it) in
    // a group of its own, so that a describing word can be kept.
    PatternText{"assignment_value_pattern",
                R"((?i)\b(api[_-]?key|access[_-]?token|refresh[_-]?token|oauth[_-]?token|session[_-]?token|token|authorization|pairing[_-]?code|setup[_-]?code|password|secret|private[_-]?key)\b(\s*(?::=|[:=])\s*)(["']?[^"',\s}]+))"},
};

static_assert(SINGLE_PATTERNS.size() == 33);

constexpr std::array PREFERRED_NAME_TEXTS{
    std::string_view(R"((?i)^i[' ]?m\s+)" TALIX_NAME_WORDS R"(\.?$)"),
    std::string_view(R"((?i)^i am\s+)" TALIX_NAME_WORDS R"(\.?$)"),
    std::string_view(R"((?i)^im\s+)" TALIX_NAME_WORDS R"(\.?$)"),
    std::string_view(R"((?i)^my name is\s+)" TALIX_NAME_WORDS R"(\.?$)"),
    std::string_view(R"((?i)^call me\s+)" TALIX_NAME_WORDS R"(\.?$)"),
};

constexpr std::array PREFERRED_NAME_CORRECTION_TEXTS{
    std::string_view(R"((?i)^my name is\s+)" TALIX_NAME_WORDS
                     R"(,\s*not\s+[A-Za-z][A-Za-z.'-]{0,40}(?:\s+[A-Za-z][A-Za-z.'-]{0,40})?\.?$)"),
    std::string_view(R"((?i)^correction:\s*my name is\s+)" TALIX_NAME_WORDS R"(\.?$)"),
};

constexpr std::array PREFERRED_NAME_DIRECT_CORRECTION_TEXTS{
    std::string_view(R"((?i)^no,?\s+(?:it is|it's|its)\s+)" TALIX_NAME_WORDS R"(\.?$)"),
};

#undef TALIX_NAME_WORDS
#undef TALIX_SK_KEY

// Function-local statics: compiled on first use, exactly once, and the
// other threads asking meanwhile wait for that compile.
template <std::size_t Index>
const Pattern& single() {
    static const Pattern compiled(std::string(SINGLE_PATTERNS[Index].name), SINGLE_PATTERNS[Index].text);
    return compiled;
}

template <std::size_t N>
std::vector<Pattern> compile_list(std::string_view name, const std::array<std::string_view, N>& texts) {
    std::vector<Pattern> out;
    out.reserve(N);
    for (const auto text : texts) out.emplace_back(std::string(name), text);
    return out;
}

}  // namespace

const Pattern& jwt_pattern() { return single<0>(); }
const Pattern& bearer_pattern() { return single<1>(); }
const Pattern& bearer_token_pattern() { return single<2>(); }
const Pattern& sk_key_pattern() { return single<3>(); }
const Pattern& secret_pattern() { return single<4>(); }
const Pattern& assignment_pattern() { return single<5>(); }
const Pattern& credential_phrase_pattern() { return single<6>(); }
const Pattern& sensitive_url_parameter_pattern() { return single<7>(); }
const Pattern& signed_url_pattern() { return single<8>(); }
const Pattern& credential_label_pattern() { return single<9>(); }
const Pattern& credential_assignment_pattern() { return single<10>(); }
const Pattern& entropy_token_pattern() { return single<11>(); }
const Pattern& sensitive_category_pattern() { return single<12>(); }
const Pattern& whitespace_pattern() { return single<13>(); }
const Pattern& inline_whitespace_pattern() { return single<14>(); }
const Pattern& key_pattern() { return single<15>(); }
const Pattern& analyzer_key_pattern() { return single<16>(); }
const Pattern& non_identity_chars_pattern() { return single<17>(); }
const Pattern& name_cleanup_pattern() { return single<18>(); }
const Pattern& direct_address_pattern() { return single<19>(); }
const Pattern& goal_pattern() { return single<20>(); }
const Pattern& task_pattern() { return single<21>(); }
const Pattern& issue_goal_pattern() { return single<22>(); }
const Pattern& self_email_pattern() { return single<23>(); }
const Pattern& friend_name_pattern() { return single<24>(); }
const Pattern& family_relationship_pattern() { return single<25>(); }
const Pattern& tier2_identity_claim_pattern() { return single<26>(); }
const Pattern& external_identity_claim_pattern() { return single<27>(); }
const Pattern& operational_noise_pattern() { return single<28>(); }
const Pattern& operational_subject_pattern() { return single<29>(); }
const Pattern& echo_marker_pattern() { return single<30>(); }
const Pattern& report_marker_pattern() { return single<31>(); }
const Pattern& assignment_value_pattern() { return single<32>(); }

const std::vector<Pattern>& preferred_name_patterns() {
    static const std::vector<Pattern> list = compile_list("preferred_name_patterns", PREFERRED_NAME_TEXTS);
    return list;
}

const std::vector<Pattern>& preferred_name_correction_patterns() {
    static const std::vector<Pattern> list =
        compile_list("preferred_name_correction_patterns", PREFERRED_NAME_CORRECTION_TEXTS);
    return list;
}

const std::vector<Pattern>& preferred_name_direct_correction_patterns() {
    static const std::vector<Pattern> list =
        compile_list("preferred_name_direct_correction_patterns", PREFERRED_NAME_DIRECT_CORRECTION_TEXTS);
    return list;
}

std::span<const PatternText> single_pattern_texts() { return SINGLE_PATTERNS; }

}  // namespace talix::memory::node
