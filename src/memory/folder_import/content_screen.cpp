#include "memory/folder_import/content_screen.h"

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/unicode.h"
#include "common/credential_shapes.h"
#include "memory/cipher/secret_screen.h"

namespace talix::memory::folder_import {

namespace {

// The armour line that opens a private key block, PEM or PGP.
bool opens_private_key(std::string_view line) {
    const auto begin = line.find("-----BEGIN");
    return begin != std::string_view::npos && line.find("PRIVATE KEY", begin) != std::string_view::npos;
}

bool closes_block(std::string_view line) { return line.find("-----END") != std::string_view::npos; }

bool is_base64_line(std::string_view line) {
    line = unicode::trim_whitespace(line);
    return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=';
    });
}

// The armour line that opens a block meant to be shared: a public key, a
// certificate, a signature. Its base64 lines look random but are no secret.
bool opens_public_block(std::string_view line) {
    const auto begin = line.find("-----BEGIN");
    if (begin == std::string_view::npos || line.find("PRIVATE", begin) != std::string_view::npos) return false;
    for (std::string_view label : {"PUBLIC KEY", "CERTIFICATE", "SIGNATURE", "X509 CRL"})
        if (line.find(label, begin) != std::string_view::npos) return true;
    return false;
}

// The credential markers of the ledger's screen, lower-case, with a bare
// "authorization:" header beside them. A marker alone also stands in
// plain prose ("the bearer of the notes", "Password: ask the office"); it
// counts when a value follows it.
constexpr std::array<std::string_view, 12> VALUE_MARKERS = {
    "bearer ",        "password=",     "password:", "passphrase=",    "client_secret=", "client secret:",
    "api_key=",       "api-key:",      "refresh_token=", "access_token=", "set-cookie:", "authorization:",
};

// The least a marked value takes to be one: eight characters of a token.
constexpr std::size_t MIN_MARKED_VALUE = 8;

bool is_value_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~' || c == '+' || c == '/' || c == '=' || c == '%';
}

bool marker_with_value(std::string_view line) {
    const std::string lowered = unicode::ascii_lower(line);
    for (std::string_view marker : VALUE_MARKERS) {
        for (std::size_t at = lowered.find(marker); at != std::string::npos; at = lowered.find(marker, at + 1)) {
            std::size_t i = at + marker.size();
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '"' || line[i] == '\''))
                ++i;
            std::size_t end = i;
            while (end < line.size() && is_value_char(line[end])) ++end;
            std::string_view value = line.substr(i, end - i);
            // A sentence's full stop is not the value's; a describing word
            // ("password: required.") gives none.
            while (!value.empty() && (value.back() == '.' || value.back() == ',')) value.remove_suffix(1);
            if (value.size() >= MIN_MARKED_VALUE && !credential_shapes::is_describing_value(value, line.substr(end)))
                return true;
        }
    }
    return false;
}

// `line` with the key ids the AWS documentation prints in its examples
// blanked out: the ledger's token screen takes any "AKIA" word for a key.
std::string without_example_key_ids(std::string_view line) {
    std::string out(line);
    for (std::size_t at = credential_shapes::find_example_key_id(out); at != std::string::npos;
         at = credential_shapes::find_example_key_id(out, at + credential_shapes::EXAMPLE_KEY_ID_LENGTH))
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), credential_shapes::EXAMPLE_KEY_ID_LENGTH, ' ');
    return out;
}

// A line holds a credential when it holds a value: a shape of the shared
// table, one of the ledger's key-shaped tokens or JWTs, or a value after one
// of its markers.
bool line_holds_credential(std::string_view line) {
    if (credential_shapes::contains_credential(line)) return true;
    auto violation = cipher::first_secret_violation(json::Value(std::string(line)), "$");
    if (violation && violation->ends_with(":credential-token"))
        violation = cipher::first_secret_violation(json::Value(without_example_key_ids(line)), "$");
    if (!violation) return false;
    return !violation->ends_with(":credential-marker") || marker_with_value(line);
}

}  // namespace

void CredentialScreen::screen_block() {
    if (!m_found) m_found = credential_shapes::contains_credential(m_block);
    m_block.clear();
    m_in_block = false;
}

void CredentialScreen::screen(std::string_view line) {
    if (m_found) return;
    if (m_in_public_block) {
        if (closes_block(line)) m_in_public_block = false;
        // Only its base64 lines are passed over; anything else in it is
        // screened as any line is.
        if (closes_block(line) || is_base64_line(line)) return;
    }
    if (opens_public_block(line) && !closes_block(line)) {
        m_in_public_block = true;
        return;
    }
    if (m_in_block) {
        if (m_block.size() < MAX_SCREENED_BLOCK_BYTES) {
            m_block.push_back('\n');
            m_block.append(line.substr(0, MAX_SCREENED_BLOCK_BYTES - m_block.size()));
        }
        if (closes_block(line) || m_block.size() >= MAX_SCREENED_BLOCK_BYTES) screen_block();
    } else if (opens_private_key(line) && !closes_block(line)) {
        m_in_block = true;
        m_block.assign(line.substr(0, MAX_SCREENED_BLOCK_BYTES));
    }
    if (!m_found) m_found = line_holds_credential(line);
}

void CredentialScreen::feed(std::string_view bytes) {
    while (!bytes.empty() && !m_found) {
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        if (m_line.empty() && end != std::string_view::npos && piece.size() <= MAX_SCREENED_LINE_BYTES) {
            screen(piece);  // a whole line in this call: no copy kept
        } else {
            // A long line is screened a piece at a time as it arrives: only
            // the piece being filled is copied, and only its overlap is
            // carried into the next (appending the whole rest first and
            // cutting pieces off its front moved every byte after each cut).
            std::string_view rest = piece;
            while (m_line.size() + rest.size() > MAX_SCREENED_LINE_BYTES && !m_found) {
                const std::size_t take = MAX_SCREENED_LINE_BYTES - m_line.size();
                m_line.append(rest.substr(0, take));
                rest.remove_prefix(take);
                screen(m_line);
                m_line.erase(0, MAX_SCREENED_LINE_BYTES - SCREEN_OVERLAP_BYTES);
            }
            if (m_found) return;
            m_line.append(rest);
            if (end != std::string_view::npos) {
                screen(m_line);
                m_line.clear();
            }
        }
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 1);
    }
}

bool CredentialScreen::finish() {
    if (!m_line.empty()) screen(m_line);
    m_line.clear();
    // A block without its END line still holds the key's body.
    if (m_in_block) screen_block();
    return m_found;
}

bool text_holds_credential(std::string_view text) {
    CredentialScreen screen;
    screen.feed(text);
    return screen.finish();
}

bool is_text_media_type(std::string_view media_type) {
    return media_type.starts_with("text/") || media_type == "application/json" ||
           media_type == "application/x-ndjson" || media_type == "application/yaml" ||
           media_type == "application/toml" || media_type == "application/xml";
}

}  // namespace talix::memory::folder_import
