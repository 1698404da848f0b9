// The words the command-line client prints on a terminal for a refusal the
// program answered with a code: known codes by their sentence, "code:
// sentence" by its sentence, any other bare code spelled out. Header-only,
// so the client stays one file and its tests can read the table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talix::cli {

// Whether the whole error is one code ("vault_locked_unlock_to_manage").
inline bool is_bare_code(std::string_view error) {
    constexpr std::string_view CODE_LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789_.";
    return !error.empty() && error.find_first_not_of(CODE_LETTERS) == std::string_view::npos &&
           error.find('_') != std::string_view::npos;
}

// The words of an error the server answered with a bare code; none when the
// error is already a sentence (the code stays in the --json answer).
inline std::optional<std::string> error_words(std::string_view error) {
    struct Known {
        std::string_view code;
        std::string_view words;
    };
    static constexpr Known KNOWN[] = {
        {"vault_locked_unlock_to_manage",
         "The key vault is locked. Unlock it in TALIX OS (Key vault › Unlock) and try again."},
        {"vault_locked_unlock_to_reveal",
         "The key vault is locked. Unlock it in TALIX OS (Key vault › Unlock) and try again."},
        {"vault_owner_lock_unavailable", "The key vault is busy with another change. Try again in a moment."},
    };
    for (const Known& known : KNOWN)
        if (error == known.code) return std::string(known.words);
    constexpr std::string_view CODE_LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789_.";
    // "code: sentence" reads as its sentence.
    if (const auto colon = error.find(": "); colon != std::string_view::npos && colon > 0 &&
                                             error.substr(0, colon).find_first_not_of(CODE_LETTERS) == std::string_view::npos &&
                                             error.substr(0, colon).find('_') != std::string_view::npos) {
        std::string sentence(error.substr(colon + 2));
        if (sentence.empty()) return std::nullopt;
        if (sentence[0] >= 'a' && sentence[0] <= 'z') sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
        if (sentence.back() != '.') sentence.push_back('.');
        return sentence;
    }
    if (!is_bare_code(error)) return std::nullopt;
    std::string words(error);
    for (char& c : words)
        if (c == '_' || c == '.') c = ' ';
    if (words[0] >= 'a' && words[0] <= 'z') words[0] = static_cast<char>(words[0] - 'a' + 'A');
    return "TALIX OS refused: " + words + ".";
}

}  // namespace talix::cli
