#include "account_transfer/requests/next_step.h"

#include <fmt/format.h>

#include <algorithm>

#include "accounts/account_state.h"
#include "common/account_ref.h"
#include "storage/sqlite.h"

namespace talix::account_transfer::requests {

std::string shell_word(std::string_view value) {
    const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("._@+=:,/-").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(value);
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'') quoted += "'\\''";
        else quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

std::string destination_step_line(std::string_view action, std::string_view transfer_id,
                                  std::string_view destination_login) {
    return fmt::format("talix accounts transfer {} --transfer {} --destination-email {}", action,
                       shell_word(transfer_id), shell_word(destination_login));
}

std::optional<std::string> signed_in_destination_login(const std::filesystem::path& workspace_root,
                                                       std::string_view destination) {
    const auto account_id = common::validate_account_ref(destination);
    if (!account_id) return std::nullopt;
    auto db = storage::Connection::open((workspace_root / "system" / "talix.db").string(),
                                        {storage::OpenMode::ReadOnly, false});
    if (!db) return std::nullopt;
    auto state = accounts::load_account_state(*db);
    if (!state || !state->signed_in || state->account_id != *account_id || !state->email || state->email->empty())
        return std::nullopt;
    return state->email;
}

}  // namespace talix::account_transfer::requests
