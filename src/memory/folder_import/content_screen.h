// The credential screen of imported file content, fed in pieces of any size
// as a file is read: every line is screened for the shapes of the shared
// credential table and for the memory ledger's key-shaped tokens and JWTs,
// and a private key block is screened whole, from its BEGIN line to its END
// line. A file that holds a credential is imported whatever its name, its
// text kept only sealed and its readers given a redacted copy. Plain
// values; one screen per file, on one thread.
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
// A private key block is gathered up to this size (a 16384-bit RSA key in
// PEM is under 13 KiB); a longer one is screened as far as it was gathered.
inline constexpr std::size_t MAX_SCREENED_BLOCK_BYTES = 65536;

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
    void screen_block();

    std::string m_line;
    // The private key block being gathered, from its BEGIN line on.
    std::string m_block;
    bool m_in_block = false;
    // Inside a public key's or certificate's armour, whose lines are skipped.
    bool m_in_public_block = false;
    bool m_found = false;
};

// Whether `text` holds a credential on a line or in a private key block.
[[nodiscard]] bool text_holds_credential(std::string_view text);

// Media types whose content is text, which an import screens.
[[nodiscard]] bool is_text_media_type(std::string_view media_type);

}  // namespace talix::memory::folder_import
