#include "memory/folder_import/content_screen.h"

#include "base/json.h"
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

// The ledger's markers alone ("bearer ", "password:") also stand in plain
// prose ("the bearer of", "Password: ask the office"); a line counts when it
// holds a value: a shape of the shared table, a key-shaped token or a JWT.
bool line_holds_credential(std::string_view line) {
    if (credential_shapes::contains_credential(line)) return true;
    const auto violation = cipher::first_secret_violation(json::Value(std::string(line)), "$");
    return violation && !violation->ends_with(":credential-marker");
}

}  // namespace

void CredentialScreen::screen_block() {
    if (!m_found) m_found = credential_shapes::contains_credential(m_block);
    m_block.clear();
    m_in_block = false;
}

void CredentialScreen::screen(std::string_view line) {
    if (m_found) return;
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
            m_line.append(piece);
            while (m_line.size() > MAX_SCREENED_LINE_BYTES && !m_found) {
                screen(std::string_view(m_line).substr(0, MAX_SCREENED_LINE_BYTES));
                m_line.erase(0, MAX_SCREENED_LINE_BYTES - SCREEN_OVERLAP_BYTES);
            }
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
