#include "memory/folder_import/content_screen.h"

#include "base/json.h"
#include "memory/cipher/secret_screen.h"

namespace talix::memory::folder_import {

void CredentialScreen::screen(std::string_view line) {
    if (m_found) return;
    m_found = cipher::first_secret_violation(json::Value(std::string(line)), "$").has_value();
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
