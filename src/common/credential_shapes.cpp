#include "common/credential_shapes.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace talix::credential_shapes {

namespace {

// The patterns are matched byte by byte (Latin-1), so invalid UTF-8 cannot
// stop a match and every position is a valid place to resume. They are
// therefore written in ASCII only: white space is the ASCII set, `\b` is
// RE2's ASCII word boundary (right for these ASCII-only tokens), and a
// non-ASCII byte counts as an ordinary non-token character.
constexpr std::array<CredentialShape, 42> SHAPES = {{
    // PEM blocks and the armoured PGP secret key ("... PRIVATE KEY BLOCK").
    {"private_key_block",
     R"((-----BEGIN[A-Z0-9 ]{0,40} PRIVATE KEY(?: BLOCK)?-----)(?:[^-]|-[^-])+(-----END[A-Z0-9 ]{0,40} PRIVATE KEY(?: BLOCK)?-----)?)"},
    // The base64 of "openssh-key-v1", the body of an OpenSSH key without its
    // armour lines, with the base64 lines that follow it.
    {"openssh_key_body", R"(()b3BlbnNzaC1rZXktdjE[A-Za-z0-9+/=]*(?:\r?\n[A-Za-z0-9+/=]{16,})*())"},
    // Incoming webhooks: whoever holds the address can post. The path after
    // the fixed part is the secret; the host is kept so the text still says
    // what it was.
    {"slack_webhook",
     R"((?i)(\bhttps?://hooks\.slack\.com/(?:services|workflows|triggers)/)[A-Za-z0-9_/-]{20,}())"},
    {"discord_webhook",
     R"((?i)(\bhttps?://(?:(?:ptb|canary)\.)?discord(?:app)?\.com/api/(?:v[0-9]{1,2}/)?webhooks/[0-9]{17,20}/)[A-Za-z0-9_-]{60,}())"},
    {"url_password", R"((?i)(\b[a-z][a-z0-9+.-]{1,15}://[^\t-\r /?#@:]{1,256}:)[^\t-\r /?#@]{1,256}(@))"},
    {"aws_access_key_id", R"(()\b(?:AKIA|ASIA|ABIA|ACCA|AGPA|AIDA|AROA|AIPA|ANPA|ANVA|APKA)[A-Z0-9]{16}\b())"},
    {"aws_secret_labelled",
     R"((?i)(\baws_?(?:secret_?access_?key|secret_?key|session_?token)["']?[\t ]*[:=][\t ]*["']?)[A-Za-z0-9/+=]{16,}())"},
    {"azure_account_key", R"((?i)(\b(?:AccountKey|SharedAccessKey)[\t ]*=[\t ]*)[A-Za-z0-9+/]{16,}={0,2}())"},
    {"github_pat", R"(()\bgithub_pat_[A-Za-z0-9_]{22,}())"},
    {"github_token", R"(()\bgh[pousr]_[A-Za-z0-9]{30,}())"},
    // Personal, pipeline trigger, deploy, runner and other GitLab tokens.
    {"gitlab_token", R"(()\bgl(?:pat|ptt|dt|rt|soat|cbt|ft|imt|agent)-[A-Za-z0-9_-]{20,}())"},
    {"stripe_key", R"(()\b(?:(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}|whsec_[A-Za-z0-9]{24,})())"},
    {"slack_token", R"(()\b(?:xox[abposr]|xapp)-[A-Za-z0-9-]{10,}())"},
    {"google_api_key", R"(()\bAIza[0-9A-Za-z_-]{30,}())"},
    // OAuth access tokens that Google's sign-in hands out.
    {"google_oauth_access_token", R"(()\bya29\.[0-9A-Za-z_-]{30,}())"},
    // Personal, service, CLI, service-account and SCIM/audit tokens; a
    // service token may carry its environment's name as a dotted part.
    {"doppler_token", R"(()\bdp\.(?:pt|st|ct|sa|scim|audit)\.[A-Za-z0-9._-]{40,}())"},
    // Internal integration tokens.
    {"notion_token", R"(()\bsecret_[A-Za-z0-9]{43}\b())"},
    {"hugging_face_token", R"(()\bhf_[A-Za-z0-9]{30,}())"},
    {"npm_token", R"(()\bnpm_[A-Za-z0-9]{36,}())"},
    {"pypi_token", R"(()\bpypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,}())"},
    {"openai_key", R"(()\bsk-[A-Za-z0-9_-]{16,}())"},
    {"sendgrid_key", R"(()\bSG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43,}())"},
    {"twilio_api_key", R"(()\bSK[0-9a-fA-F]{32}\b())"},
    {"shopify_token", R"(()\bshp(?:at|ss|ca|pa)_[0-9a-fA-F]{32}\b())"},
    {"digitalocean_token", R"(()\bdo[opr]_v1_[0-9a-f]{64}\b())"},
    {"databricks_token", R"(()\bdapi[0-9a-f]{32}(?:-[0-9])?\b())"},
    {"mailgun_key", R"(()\bkey-[0-9a-f]{32}\b())"},
    {"mailchimp_key", R"(()\b[0-9a-f]{32}-us[0-9]{1,2}\b())"},
    {"postman_key", R"(()\bPMAK-[0-9a-f]{24}-[0-9a-f]{34}\b())"},
    {"atlassian_token", R"(()\bATATT3[A-Za-z0-9_=-]{50,}())"},
    {"groq_key", R"(()\bgsk_[A-Za-z0-9]{48,}())"},
    {"linear_key", R"(()\blin_api_[A-Za-z0-9]{40}\b())"},
    {"square_token", R"(()\bsq0(?:atp|csp)-[A-Za-z0-9_-]{22,}())"},
    // The bot's numeric id, a colon and the secret, which always begins "AA".
    {"telegram_bot_token", R"(()\b[0-9]{8,10}:AA[A-Za-z0-9_-]{33}())"},
    {"age_secret_key", R"(()\bAGE-SECRET-KEY-1[QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L]{58}\b())"},
    {"jwt", R"(()\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}())"},
    // "Basic" credentials are base64 of "user:password".
    {"basic_authorization", R"((?i)(\bauthorization["']?[\t ]*:[\t ]*["']?basic[\t ]+)[A-Za-z0-9+/]{8,}={0,2}())"},
    // With or without white space after the word ("Bearer<token>" glued).
    {"bearer_token", R"((?i)(\bbearer[\t ]*)[A-Za-z0-9._~+/-]{16,}=*())", ShapeCheck::has_digit},
    // A name that says the value is a credential, then ":" or "=", then a
    // value; one already replaced ("[...") is left alone. The name may be the
    // last part of a longer one ("DB_PASSWORD", "spring.datasource.password",
    // "x-api-key"): "_" is a word character, so a boundary alone would miss it.
    {"credential_assignment",
     R"((?i)(\b(?:[a-z0-9]+[_.-])*(?:api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|client[_-]?secret|secret[_-]?key|password|passwd|pwd|secret|token)["']?[\t ]*[:=][\t ]*["']?)[^\t-\r "',;&}\[]{6,}())"},
    // A 64-digit hex secret (webhook secrets, HMAC and API keys) named as one
    // by a word just before it: "the token is <hex>", "secret for it: <hex>".
    // Without such a word the same digits are a SHA-256 (a commit, a file's
    // digest) and stay. The words between are short connecting ones, or any
    // three words closed by ":" or "=", so nothing else is kept in between.
    // After the assignment rule, which takes "token: <value>" whole first.
    {"hex_secret_labelled",
     R"((?i)(\b(?:[a-z0-9]+[_.-])*(?:token|secret|password|passwd|passphrase|credentials?|api[_ -]?key|(?:private|secret|access|encryption)[_ -]?key)(?:s|_[a-z0-9_]{1,24})?["']?(?:(?:[\t ]+(?:is|was|of|for|the|my|our|your|this|here|value)){0,3}[\t ]+|(?:[\t ]+[a-z]{1,12}){0,3}[\t ]*[:=][\t ]*)["']?)[0-9a-f]{64}\b())"},
    // A password told in a sentence: "my password is hunter2", "the Wi-Fi
    // password was changed to ...". The word that follows is the secret
    // unless it is one of the words that describe a password instead
    // ("the password is required"); a full stop, colon or closing bracket at
    // its end is the sentence's, not the password's.
    {"password_in_prose",
     R"((?i)(\b(?:password|passphrase|passcode|passwd)[\t ]+(?:is|was)(?:[\t ]+(?:now|still|set[\t ]+to|changed[\t ]+to))?[\t ]*:?[\t ]+["'`]?)[^\t-\r "'`,;\[][^\t-\r "'`,;]{1,254}[^\t-\r "'`,;.:)]())",
     ShapeCheck::not_describing_word},
    // Last: a bare run of the base64 alphabet. The boundary before it is
    // consumed and kept, since RE2 has no look-behind.
    {"aws_secret_bare", R"((^|[^A-Za-z0-9/+])[A-Za-z0-9/+]{40,}())", ShapeCheck::aws_secret},
}};

struct Compiled {
    RE2 regex;
    int groups = 0;
    explicit Compiled(const std::string& text, const RE2::Options& options) : regex(text, options) {}
};

std::string combined_text() {
    std::string text;
    for (const auto& shape : SHAPES) {
        if (!text.empty()) text.push_back('|');
        text.append("(?:").append(shape.pattern).append(")");
    }
    return text;
}

const Compiled& compiled() {
    static const Compiled* const instance = [] {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_log_errors(false);
        options.set_max_mem(64 << 20);
        auto* made = new Compiled(combined_text(), options);
        made->groups = made->regex.NumberOfCapturingGroups();
        if (!made->regex.ok() || made->groups != static_cast<int>(2 * SHAPES.size())) {
            std::fprintf(stderr, "valid credential shapes: %s\n", made->regex.error().c_str());
            std::abort();
        }
        return made;
    }();
    return *instance;
}

// Words that follow "the password is" to describe it, not to give it. Only
// a value made of letters alone is looked up.
constexpr std::array<std::string_view, 72> DESCRIBING_WORDS = {
    "a",         "accepted",  "also",      "always",    "an",        "at",        "bad",       "being",
    "blank",     "case",      "changed",   "cleared",   "correct",   "deleted",   "different", "displayed",
    "empty",     "encrypted", "entered",   "expired",   "fine",      "for",       "from",      "generated",
    "good",      "hashed",    "hidden",    "in",        "incorrect", "invalid",   "it",        "kept",
    "known",     "logged",    "long",      "managed",   "mandatory", "missing",   "my",        "needed",
    "never",     "no",        "none",      "not",       "null",      "of",        "ok",        "on",
    "only",      "optional",  "our",       "printed",   "protected", "random",    "rejected",  "removed",
    "required",  "reset",     "rotated",   "safe",      "same",      "saved",     "secure",    "sent",
    "set",       "short",     "shown",     "stored",    "strong",    "the",       "too",       "wrong",
};

bool is_describing_word(std::string_view secret) {
    std::string lowered;
    for (char c : secret) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c < 'a' || c > 'z') return false;
        lowered.push_back(c);
    }
    return std::find(DESCRIBING_WORDS.begin(), DESCRIBING_WORDS.end(), lowered) != DESCRIBING_WORDS.end();
}

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// `rest` is the text after the secret.
bool passes_check(ShapeCheck check, std::string_view secret, std::string_view rest) {
    switch (check) {
        case ShapeCheck::none:
            return true;
        case ShapeCheck::aws_secret: {
            if (secret.size() != 40) return false;
            // The first part of a dotted token (a JWT's header) is not one.
            if (rest.size() >= 2 && rest[0] == '.' && is_token_char(rest[1])) return false;
            bool upper = false, lower = false, digit = false;
            for (char c : secret) {
                upper |= c >= 'A' && c <= 'Z';
                lower |= c >= 'a' && c <= 'z';
                digit |= c >= '0' && c <= '9';
            }
            return upper && lower && digit;
        }
        case ShapeCheck::has_digit:
            for (char c : secret)
                if (c >= '0' && c <= '9') return true;
            return false;
        case ShapeCheck::not_describing_word:
            return !is_describing_word(secret);
    }
    return false;
}

// One credential found in `text`: where the whole match lies and the spans
// kept before and after the secret.
struct Found {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string_view before;
    std::string_view after;
};

// The leftmost shape at or after `from` whose check passes. A match that
// fails its check is skipped by one byte, so a shape starting inside it is
// still found.
std::optional<Found> find_from(std::string_view text, std::size_t from) {
    const Compiled& c = compiled();
    std::vector<re2::StringPiece> groups(1 + c.groups);
    while (from <= text.size()) {
        if (!c.regex.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED,
                           groups.data(), static_cast<int>(groups.size())))
            return std::nullopt;
        const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = start + groups[0].size();
        for (std::size_t i = 0; i < SHAPES.size(); ++i) {
            const re2::StringPiece before = groups[1 + 2 * i];
            if (before.data() == nullptr) continue;
            const re2::StringPiece after = groups[2 + 2 * i];
            const std::size_t secret_start = static_cast<std::size_t>(before.data() - text.data()) + before.size();
            const std::size_t secret_end =
                after.data() == nullptr ? end : static_cast<std::size_t>(after.data() - text.data());
            if (passes_check(SHAPES[i].check, text.substr(secret_start, secret_end - secret_start),
                            text.substr(secret_end))) {
                return Found{.start = start,
                             .end = end,
                             .before = std::string_view(before.data(), before.size()),
                             .after = after.data() == nullptr ? std::string_view()
                                                              : std::string_view(after.data(), after.size())};
            }
            break;
        }
        from = start + 1;
    }
    return std::nullopt;
}

}  // namespace

std::span<const CredentialShape> table() { return SHAPES; }

bool contains_credential(std::string_view text) { return find_from(text, 0).has_value(); }

std::string redact_credentials(std::string_view text, std::string_view replacement) {
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    while (const auto found = find_from(text, from)) {
        out.append(text.substr(copied, found->start - copied));
        out.append(found->before);
        out.append(replacement);
        out.append(found->after);
        copied = from = found->end;
        if (found->end == found->start) ++from;  // never: every secret part is non-empty
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

}  // namespace talix::credential_shapes
