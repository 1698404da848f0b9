#include "account_transfer/preview/command/command.h"

#include <system_error>

#include "account_transfer/plan.h"
#include "account_transfer/preview/paths.h"
#include "account_transfer/run.h"
#include "account_transfer/preview/roots.h"
#include "accounts/account_authority.h"
#include "base/files.h"
#include "user_profiles/active_workspace.h"
#include "workspace/root_override.h"
#include "workspace/workspace_root.h"

namespace talix::account_transfer::preview {
namespace {

namespace fs = std::filesystem;

Result<accounts::authority::ActiveAccountAuthority> signed_in_authority(const PreviewContext& context) {
    const fs::path database = context.workspace / "system" / "talix.db";
    TRY(validate_database_path(context.containment_root, context.workspace, database));
    auto db = open_read_only(database);
    if (!db) return fail(std::string(AUTHORITY_DATABASE_UNAVAILABLE));
    return accounts::authority::active_read_only(*db);
}

}  // namespace

std::optional<std::string> plan_refusal(const fs::path& workspace, std::string_view from, std::string_view to) {
    const migrate::KeyringCiphers ciphers;
    migrate::Ctx plan;
    plan.workspace = workspace;
    plan.source = std::string(from);
    plan.destination = std::string(to);
    plan.source_name = std::string(from);
    plan.ciphers = &ciphers;
    const auto report = migrate::run(plan, migrate::Mode::DryRun, nullptr);
    if (!report) return report.error();
    if (report->blockers.empty()) return std::nullopt;
    std::string joined = "Transfer blocked: ";
    for (std::size_t i = 0; i < report->blockers.size(); ++i) joined += (i ? "; " : "") + report->blockers[i];
    return joined;
}

Result<PreviewContext> active_preview_context() {
    PreviewContext context;
    fs::path base;
    if (auto chosen = workspace::workspace_root_override()) {
        context.workspace = std::move(*chosen);
        base = context.workspace;
    } else {
        const fs::path install = TRY(workspace::install_root());
        context.workspace = TRY(user_profiles::active_workspace_root_read_only(install));
        context.install_root = install;
        base = install;
    }
    std::error_code ec;
    context.containment_root = fs::canonical(base, ec);
    if (ec) return fail(files::describe_os_error(ec.value()));
    return context;
}

InventoryRow profile_registry_row(const std::vector<std::optional<std::string>>& profile_accounts,
                                  std::string_view from, std::string_view to) {
    InventoryRow row;
    row.product = "TALIX";
    row.category = "profile registry";
    row.disposition = "drop/history";
    row.database = "users/registry.json";
    row.table = "user_profiles";
    row.binding_column = "account_ref";
    for (const auto& account : profile_accounts) {
        if (!account) ++row.unowned_count;
        else if (*account == from) ++row.source_count;
        else if (*account == to) ++row.destination_count;
    }
    return row;
}

Result<TransferPreview> preview_active_in_workspace(std::string_view from, std::string_view to,
                                                    const PreviewContext& context, SecretPresence& secrets) {
    const accounts::authority::ActiveAccountAuthority authority = TRY(signed_in_authority(context));
    if (authority.owner_account_ref != to) return fail(std::string(SIGN_IN_TO_DESTINATION));

    std::vector<ProfileRoot> roots{{context.workspace, std::string(to)}};
    std::vector<std::optional<std::string>> profile_accounts;
    if (context.install_root) {
        const auto profiles = TRY(user_profiles::profiles_at_read_only(*context.install_root));
        for (const auto& profile : profiles) {
            profile_accounts.push_back(profile.account_ref);
            roots.push_back({*context.install_root / "users" / profile.id, profile.account_ref});
        }
    }
    TransferPreview preview = TRY(preview_roots(context.containment_root, roots, from, to, secrets));
    if (context.install_root) {
        preview.rows.push_back(profile_registry_row(profile_accounts, from, to));
        sort_rows(preview.rows);
        preview.preview_hash = TRY(hash_preview(preview));
    }
    return preview;
}

Result<TransferPreview> preview_for_signed_in(std::string_view from) {
    const PreviewContext context = TRY(active_preview_context());
    const accounts::authority::ActiveAccountAuthority authority = TRY(signed_in_authority(context));
    OsSecretPresence secrets;
    return preview_active_in_workspace(from, authority.owner_account_ref, context, secrets);
}

Result<json::Ordered> account_transfer_preview(const std::string& from, const std::string& to) {
    const PreviewContext context = TRY(active_preview_context());
    OsSecretPresence secrets;
    const TransferPreview preview = TRY(preview_active_in_workspace(from, to, context, secrets));
    // Parsed back from the compact text so the reply keeps its declared key
    // order exactly as the preview hash saw it.
    json::Ordered out = json::Ordered::parse(to_compact_json(preview));
    if (auto stays = stays_with_source(preview)) out["staysWithSource"] = std::move(*stays);
    // What prepare would refuse, so the window offers no line that then
    // fails. Unknown bindings and rows in another user's workspace are
    // shown by the preview itself.
    if (!preview.blocked && !source_outside_signed_in_workspace(preview)) {
        if (auto refusal = plan_refusal(context.workspace, from, to)) out["planError"] = std::move(*refusal);
    }
    return out;
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    dispatcher::CommandTable table;
    // Reads every database under the local profiles and asks the keyring:
    // never on the thread that delivers invocations.
    table.push_back(command<&account_transfer_preview>("account_transfer_preview", on_blocking_pool,
                                                       arg<std::string>("from"), arg<std::string>("to")));
    return table;
}

}  // namespace talix::account_transfer::preview
