#include "memory/node/text_safety.h"

#include <algorithm>
#include <array>
#include <functional>
#include <cctype>
#include <tuple>
#include <utility>

#include "base/unicode.h"
#include "common/credential_shapes.h"
#include "crypto/sha256.h"
#include "memory/node/patterns.h"

namespace talix::memory::node {
namespace {

constexpr std::array<std::string_view, 17> EXEMPT_KEYS{
    "hash",          "scope",          "scopes",         "provider",           "createdat",
    "updatedat",     "created_at",     "updated_at",     "fingerprint",        "credentialid",
    "credential_id", "credentialref",  "credential_ref", "providerlabel",      "provider_label",
    "credentialreference", "credential_reference",
};

constexpr std::array<std::string_view, 15> SECRET_KEY_FRAGMENTS{
    "apikey",       "api_key",   "token",      "secret",        "password",
    "credential",   "pairingcode", "pairing_code", "setupcode", "setup_code",
    "authorization", "bearer",   "privatekey", "private_key",   "session",
};

constexpr std::array<std::string_view, 10> IDENTITY_PHRASES{
    "who am i",          "do you know me",          "what's my name",      "whats my name",
    "what is my name",   "who is the current user", "current user's name", "current user name",
    "my profile name",   "preferred name",
};

constexpr std::string_view TOKEN_EDGE_CHARACTERS = ".,;:\"'()[]<>";

// The text as well-formed UTF-8: each ill-formed sequence becomes U+FFFD.
// The engine matches no class against bytes it cannot decode, so without
// this such bytes would pass through every replacement (into keys, too).
std::string well_formed(std::string_view text) {
    if (unicode::is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) { unicode::append_utf8(out, c); });
    return out;
}

bool secret_bearing_key(std::string_view key) {
    std::string normalized;
    normalized.reserve(key.size());
    for (const char c : key) {
        if (c != '-') normalized += c;
    }
    normalized = unicode::ascii_lower(normalized);
    for (const auto exempt : EXEMPT_KEYS) {
        if (normalized == exempt) return false;
    }
    for (const auto fragment : SECRET_KEY_FRAGMENTS) {
        if (normalized.find(fragment) != std::string::npos) return true;
    }
    return false;
}

// Steps 1 to 3 of the safe texts: redacted, signed addresses replaced,
// trimmed and collapsed.
std::string screened_single_line(std::string_view text) {
    std::string redacted = redact_payload(text);
    redacted = redact_signed_urls(redacted);
    return whitespace_pattern().replace_all(unicode::trim_whitespace(redacted), " ");
}

std::string strip_key_edges(std::string_view key) {
    while (!key.empty() && (key.front() == '_' || key.front() == '-')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == '_' || key.back() == '-')) key.remove_suffix(1);
    return std::string(key);
}

// The text of `whole` after `part`, a view into it.
std::string_view text_after(std::string_view whole, std::string_view part) {
    if (part.data() == nullptr) return {};
    const std::size_t end = static_cast<std::size_t>(part.data() - whole.data()) + part.size();
    return end <= whole.size() ? whole.substr(end) : std::string_view();
}

// A name as products are written: digits perhaps, then one capital letter
// and lower-case letters to the end.
bool is_product_name(std::string_view value) {
    std::size_t i = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i;
    if (i >= value.size() || value[i] < 'A' || value[i] > 'Z') return false;
    ++i;
    if (i + 2 > value.size()) return false;
    return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(i), value.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// A credential label, its separator and its value (groups 1 to 3 of a match
// in `whole`): the value replaced, unless it only describes or refers to
// the credential, or, after a phrase, names the next entry, was replaced
// already, or is a plain word that follows the label without an "is".
std::string labelled_value(const common::Captures& groups, std::string_view whole, bool phrase) {
    const std::string_view label = groups.size() > 0 ? groups[0].value_or("") : std::string_view();
    const std::string_view separator = groups.size() > 1 ? groups[1].value_or("") : std::string_view();
    const std::string_view given = groups.size() > 2 ? groups[2].value_or("") : std::string_view();
    std::string_view value = given;
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    const std::string_view rest = text_after(whole, given);
    // After a credential word, only "is" tells a secret; a word right after
    // the label, or other words before the "is", are the sentence going on
    // ("my password manager is ...", "secret santa is coming") unless what
    // follows looks like a secret itself.
    const bool told = !phrase || unicode::ascii_lower(unicode::trim_whitespace(separator)) == "is";
    // An authorization scheme whose credential is a reference ("Bearer
    // $TOKEN") names no secret.
    const std::string scheme = unicode::ascii_lower(value);
    const std::string_view next = unicode::trim_whitespace(rest);
    const bool scheme_of_reference = (scheme == "bearer" || scheme == "basic" || scheme == "token") &&
                                     !next.empty() && rest.size() > next.size() && !next.starts_with("[REDACTED") &&
                                     credential_shapes::is_reference_or_placeholder(next.substr(0, next.find(' ')), {});
    // Words before the "is" make another thing the subject ("my password
    // manager is ..."): a name then follows, one capitalised word that may
    // start with digits ("1Password", "Bitwarden").
    std::string_view name = value;
    while (!name.empty() && (name.back() == ';' || name.back() == ',' || name.back() == '.' || name.back() == '!' ||
                             name.back() == '?'))
        name.remove_suffix(1);
    const bool subject_named = phrase && !told && separator.find_first_not_of(" \t") != std::string_view::npos &&
                               is_product_name(name);
    // Closing signs alone after the label (a prompt's closing quote and
    // bracket: getpass("Password: ")) end the text around it; they hold no
    // secret.
    const bool no_value = !value.empty() && value.find_first_not_of(")]}>;,.") == std::string_view::npos;
    // A label inside a secrets manager's address ("arn:...:secret:name")
    // is part of the name of where the secret is kept.
    std::size_t word = label.data() == nullptr ? 0 : static_cast<std::size_t>(label.data() - whole.data());
    const std::size_t label_at = word;
    while (word > 0 && label_at - word < 256 && whole[word - 1] != ' ' && whole[word - 1] != '\t' &&
           whole[word - 1] != '\n' && whole[word - 1] != '"' && whole[word - 1] != '\'')
        --word;
    const bool inside_stored_name =
        word < label_at && credential_shapes::names_stored_secret(whole.substr(word, label_at - word));
    const std::size_t value_at =
        given.data() == nullptr ? label_at : static_cast<std::size_t>(given.data() - whole.data());
    const bool keep = no_value || scheme_of_reference || subject_named || inside_stored_name ||
                      credential_shapes::kept_where_it_stands(whole, label_at, value_at) ||
                      (phrase && (value.ends_with(':') || value.starts_with("[REDACTED"))) ||
                      credential_shapes::is_describing_value(value, rest) ||
                      (!told && !credential_shapes::looks_like_secret_word(value, rest));
    return std::string(label) + std::string(separator) + (keep ? std::string(given) : "[REDACTED]");
}

// Whether a query parameter's name says that its value signs the address or
// is a credential.
bool names_credential(std::string_view name) {
    const std::string lowered = unicode::ascii_lower(name);
    for (const std::string_view word : {"sig", "token", "key", "secret", "auth", "credential", "pass", "pwd", "code",
                                        "session", "policy"})
        if (lowered.find(word) != std::string::npos) return true;
    return false;
}

// The next span at or after `from` that the provider-key pattern must not
// replace, as [start, end): a key id the AWS documentation prints in its
// examples (that pattern takes any "AKIA" word for a key), or a secret-key
// word whose body is a placeholder ("sk-xxxxxxxx").
std::pair<std::size_t, std::size_t> next_kept_key_word(std::string_view text, std::size_t from) {
    std::size_t example = credential_shapes::find_example_key_id(text, from);
    for (std::size_t at = text.find("sk", from); at != std::string_view::npos && at < example; at = text.find("sk", at + 1)) {
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
        std::size_t end = at;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' || text[end] == '_'))
            ++end;
        if (credential_shapes::is_reference_or_placeholder(text.substr(at, end - at), text.substr(end)))
            return {at, end};
    }
    if (example == std::string_view::npos) return {example, example};
    return {example, example + credential_shapes::EXAMPLE_KEY_ID_LENGTH};
}

// `pass` over the text between the spans next_kept_key_word finds, which
// are kept as they are.
std::string outside_kept_key_words(std::string_view text, const std::function<std::string(std::string_view)>& pass) {
    std::string out;
    std::size_t copied = 0;
    for (auto [at, end] = next_kept_key_word(text, 0); at != std::string_view::npos;
         std::tie(at, end) = next_kept_key_word(text, copied)) {
        out += pass(text.substr(copied, at - copied));
        out.append(text.substr(at, end - at));
        copied = end;
    }
    out += pass(text.substr(copied));
    return out;
}

}  // namespace

std::string redact_signed_urls(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t scheme = text.find("http", at);
        if (scheme == std::string_view::npos) break;
        std::size_t body = scheme + 4;
        if (body < text.size() && text[body] == 's') ++body;
        if (text.substr(body, 3) != "://") {
            at = scheme + 1;
            continue;
        }
        body += 3;
        // The address runs to the next white space.
        std::size_t end = body;
        while (end < text.size() && unicode::white_space_length_at(text, end) == 0) ++end;
        const std::string_view rest = text.substr(body, end - body);
        const std::size_t query = rest.find('?', 1);
        if (query == std::string_view::npos || query + 1 >= rest.size()) {
            at = body;
            continue;
        }
        bool signed_address = false;
        std::string_view parameters = rest.substr(query + 1);
        while (!parameters.empty() && !signed_address) {
            const std::size_t next = parameters.find_first_of("&;?");
            const std::string_view parameter = parameters.substr(0, next);
            const std::size_t equals = parameter.find('=');
            signed_address = equals != std::string_view::npos && names_credential(parameter.substr(0, equals));
            parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
        }
        if (signed_address) {
            out.append(text.substr(copied, scheme - copied));
            out += "[REDACTED_URL]";
            copied = end;
        }
        at = end;
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::string redact_free_text(std::string_view text) {
    // First the shared table's shapes (AWS keys, passwords inside URLs,
    // provider tokens, private key blocks): a pass below that takes "KEY
    // BLOCK-----" for a named value would cut a key block's armour, and the
    // table would no longer know the body between.
    std::string out = credential_shapes::redact_credentials(text, "[REDACTED]");
    out = bearer_pattern().replace_all(out, "Bearer [REDACTED]");
    // The value after a credential label is replaced (an opening quote with
    // it), and so is the word after a credential phrase, unless it is a
    // describing word ("password: required", "Password: ask the office"),
    // the name of the next entry ("kind: Secret data: DB_PASS: ..."), or a
    // value already replaced.
    for (const bool phrase : {false, true}) {
        const std::string given = std::move(out);
        const Pattern& labelled = phrase ? credential_phrase_pattern() : assignment_value_pattern();
        out = labelled.replace_each(given, [&](const common::Captures& groups) {
            return labelled_value(groups, given, phrase);
        });
    }
    out = sensitive_url_parameter_pattern().replace_all(out, "$1[REDACTED]");
    out = outside_kept_key_words(
        out, [](std::string_view part) { return sk_key_pattern().replace_all(part, "[REDACTED]"); });
    return jwt_pattern().replace_all(out, "[REDACTED]");
}

json::Value redact_json_value(std::optional<std::string_view> key, json::Value value) {
    if (key && secret_bearing_key(*key)) return json::Value("[REDACTED]");
    if (value.is_string()) return json::Value(redact_free_text(value.get_ref<const std::string&>()));
    if (value.is_array()) {
        json::Value out = json::Value::array();
        for (auto& element : value) out.push_back(redact_json_value(std::nullopt, std::move(element)));
        return out;
    }
    if (value.is_object()) {
        json::Value out = json::Value::object();
        for (auto& [member, member_value] : value.items()) {
            out[member] = redact_json_value(member, std::move(member_value));
        }
        return out;
    }
    return value;
}

std::string redact_payload(std::string_view raw) {
    const std::string text = well_formed(raw);
    const std::string_view trimmed = unicode::trim_whitespace(text);
    if (trimmed.empty()) return {};
    auto parsed = json::parse_strict_detailed(
        trimmed, json::StrictOptions{.max_depth = 127, .duplicate_keys = json::DuplicateKeys::last_wins});
    if (parsed && (parsed->is_array() || parsed->is_object())) {
        auto written = json::write_compact(redact_json_value(std::nullopt, std::move(*parsed)));
        // Strings read by the strict reader are valid UTF-8 and stay so
        // through the free-text passes, so the write cannot fail.
        if (written) return std::move(*written);
    }
    return redact_free_text(trimmed);
}

std::string safe_memory_text(std::string_view text, std::size_t limit) {
    return truncate_at_memory_boundary(screened_single_line(text), limit);
}

std::string analyzer_safe_text(std::string_view text, std::size_t limit) {
    std::string screened = screened_single_line(text);
    screened.resize(unicode::first_scalars(screened, limit).size());
    return screened;
}

std::string stored_memory_text(std::string_view raw, std::size_t limit) {
    const std::string text = well_formed(raw);
    return truncate_at_memory_boundary(whitespace_pattern().replace_all(unicode::trim_whitespace(text), " "), limit);
}

std::string normalize_memory_text(std::string_view raw) {
    const std::string text = well_formed(raw);
    std::string straight;
    straight.reserve(text.size());
    constexpr std::string_view RIGHT_QUOTE = "\u2019";
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, RIGHT_QUOTE.size()) == RIGHT_QUOTE) {
            straight += '\'';
            i += RIGHT_QUOTE.size();
        } else {
            straight += text[i++];
        }
    }
    std::string_view inner = unicode::trim_whitespace(straight);
    while (!inner.empty() && inner.front() == '"') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == '"') inner.remove_suffix(1);
    const std::string collapsed = whitespace_pattern().replace_all(inner, " ");
    return std::string(unicode::trim_whitespace(collapsed));
}

std::string truncate_at_memory_boundary(std::string_view text, std::size_t limit) {
    if (unicode::scalar_count(text) <= limit) return std::string(text);
    if (limit <= 1) return std::string(text.substr(0, unicode::first_scalars(text, limit).size()));
    const std::string_view prefix = text.substr(0, unicode::first_scalars(text, limit - 1).size());

    // The last sentence end wins over any later word boundary.
    std::size_t sentence_end = std::string_view::npos;
    std::size_t last_space = std::string_view::npos;
    std::size_t position = 0;
    for (std::size_t pos = 0; pos < prefix.size(); ++position) {
        std::size_t length = 0;
        const char32_t c = unicode::decode_at(prefix, pos, length);
        if (c == U'.' || c == U'!' || c == U'?') sentence_end = pos + length;
        if (unicode::is_white_space(c) && position > 0) last_space = pos;
        pos += length;
    }
    std::string out;
    if (sentence_end != std::string_view::npos) {
        out = unicode::trim_end(prefix.substr(0, sentence_end));
    } else if (last_space != std::string_view::npos) {
        out = unicode::trim_end(prefix.substr(0, last_space));
    } else {
        out = prefix;
    }
    out += ELLIPSIS;
    return out;
}

std::string safe_memory_key(std::string_view raw) {
    const std::string text = well_formed(raw);
    const std::string lowered = unicode::ascii_lower(unicode::trim_whitespace(text));
    // A key of key characters only, as most are, has nothing to replace.
    const bool plain = std::ranges::all_of(
        lowered, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
    std::string key = strip_key_edges(plain ? std::string_view(lowered) : key_pattern().replace_all(lowered, "_"));
    if (key.size() > 64) key.resize(64);  // only ASCII is left
    return key;
}

std::string analyzer_safe_key(std::string_view raw) {
    std::string key =
        strip_key_edges(analyzer_key_pattern().replace_all(unicode::ascii_lower(well_formed(raw)), "_"));
    if (key.size() > 80) key.resize(80);
    return key;
}

std::string stable_id(std::string_view text) { return crypto::sha256_hex(text); }

bool starts_with_any(std::string_view key, std::span<const std::string_view> prefixes) {
    return std::ranges::any_of(prefixes, [&](std::string_view p) { return key.starts_with(p); });
}

bool value_looks_like_secret(std::string_view text) {
    const std::string_view trimmed = unicode::trim_whitespace(text);
    if (trimmed.empty()) return false;
    if (credential_label_pattern().test(trimmed) || sk_key_pattern().test(trimmed) ||
        bearer_token_pattern().test(trimmed) || credential_assignment_pattern().test(trimmed) ||
        credential_shapes::contains_credential(trimmed)) {
        return true;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i <= trimmed.size(); ++i) {
        if (i == trimmed.size() || trimmed[i] == ' ' || trimmed[i] == '/' || trimmed[i] == '\\') {
            if (looks_like_high_entropy_token(trimmed.substr(start, i - start))) return true;
            start = i + 1;
        }
    }
    return false;
}

bool looks_like_high_entropy_token(std::string_view piece) {
    while (!piece.empty() && TOKEN_EDGE_CHARACTERS.find(piece.front()) != std::string_view::npos) {
        piece.remove_prefix(1);
    }
    while (!piece.empty() && TOKEN_EDGE_CHARACTERS.find(piece.back()) != std::string_view::npos) {
        piece.remove_suffix(1);
    }
    if (piece.size() < 24) return false;
    if (!entropy_token_pattern().test(piece)) return false;
    bool upper = false;
    bool lower = false;
    bool digit = false;
    for (const char c : piece) {
        upper = upper || (c >= 'A' && c <= 'Z');
        lower = lower || (c >= 'a' && c <= 'z');
        digit = digit || (c >= '0' && c <= '9');
    }
    return (upper && lower && digit) || piece.back() == '=';
}

std::optional<std::string> sensitive_memory_block(std::string_view text) {
    if (secret_pattern().test(text) || value_looks_like_secret(text)) return "secret_or_credential";
    if (sensitive_category_pattern().test(text)) return "sensitive_profile_category";
    return std::nullopt;
}

bool is_identity_question(std::string_view text) {
    const std::string spaced = non_identity_chars_pattern().replace_all(unicode::ascii_lower(text), " ");
    for (const auto phrase : IDENTITY_PHRASES) {
        if (spaced.find(phrase) != std::string::npos) return true;
    }
    return false;
}

std::optional<std::string> string_member(const json::Value& data, std::string_view key) {
    if (!data.is_object()) return std::nullopt;
    const auto it = data.find(std::string(key));
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace talix::memory::node
