// The inputs an owner gives for one transfer step, and the rules that decide
// whether each is acceptable. The predicates borrow their input and report
// nothing: each caller turns a refusal into its own sentence. They are
// applied where a request is parsed and again where the input is used.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace talix::account_transfer::consent {

inline constexpr std::string_view PASSWORD_REQUIRED = "A password is required for this step";
inline constexpr std::size_t MAX_PASSWORD_BYTES = 1024;

// A password given for one step: 1 to 1024 bytes, no NUL byte, never
// trimmed. Its bytes are wiped when it is dropped; it is read only where a
// request body for the account service is built and never stored.
class Password {
public:
    // Takes the candidate; a refused one is wiped before it is released.
    [[nodiscard]] static Result<Password> make(std::string candidate);

    Password(Password&&) noexcept = default;
    Password& operator=(Password&&) noexcept = default;
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;

    [[nodiscard]] std::string_view reveal() const noexcept { return m_text.reveal(); }
    [[nodiscard]] std::size_t size() const noexcept { return m_text.size(); }

private:
    explicit Password(SecretString text) noexcept : m_text(std::move(text)) {}
    SecretString m_text;
};

// A sign-in name: trimmed, 1 to 254 characters, not beginning with '-', no
// white space or control character inside.
[[nodiscard]] bool valid_login(std::string_view login);

// A transfer id: 4 to 72 bytes, "aat_" first, then ASCII letters, digits,
// '-' and '_' only. No trimming, no case folding.
[[nodiscard]] bool valid_transfer_id(std::string_view id);

// A source display name: trimmed, 1 to 64 characters, no control character.
[[nodiscard]] bool valid_display_name(std::string_view name);

}  // namespace talix::account_transfer::consent
