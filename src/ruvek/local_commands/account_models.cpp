#include "ruvek/local_commands/account_models.h"

#include "accounts/account_authority.h"
#include "ruvek/local_model/account_choice.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::ruvek::local_commands {

Result<std::optional<std::string>> signed_in_model_owner(const std::filesystem::path& root) {
    // A workspace not made yet has no account, and is not made here.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(workspace::database_path(root), ec)) return std::optional<std::string>();
    auto db = TRY(workspace::open_database(root));
    const auto current = TRY(accounts::authority::current(db));
    if (!current) return std::optional<std::string>();
    return std::optional<std::string>(current->owner_account_ref);
}

void install_account_model_choice() { local_model::set_model_owner_lookup(signed_in_model_owner); }

}  // namespace talix::ruvek::local_commands
