// The credential screen of imported file content: the memory ledger's secret
// screen applied to every line of a file, fed in pieces of any size as a
// file is read. A file that holds a credential is left out of an import
// whatever its name. Plain values; one screen per file, on one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talix::memory::folder_import {

// A line longer than this is screened in pieces of this size, each piece
// starting with the last OVERLAP bytes of the one before, so a credential
// marker or token cut at a piece's edge is still seen whole.
inline constexpr std::size_t MAX_SCREENED_LINE_BYTES = 65536;
inline constexpr std::size_t SCREEN_OVERLAP_BYTES = 256;

class CredentialScreen {
public:
    // Screens the complete lines in `bytes` and keeps an unfinished last
    // line for the next call.
    void feed(std::string_view bytes);
    // Screens what is left of the last line; returns whether any line held a
    // credential.
    [[nodiscard]] bool finish();
    [[nodiscard]] bool found() const { return m_found; }

private:
    void screen(std::string_view line);

    std::string m_line;
    bool m_found = false;
};

// Whether any line of `text` holds a credential.
[[nodiscard]] bool text_holds_credential(std::string_view text);

// Media types whose content is text, which an import screens.
[[nodiscard]] bool is_text_media_type(std::string_view media_type);

}  // namespace talix::memory::folder_import
