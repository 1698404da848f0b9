// The set-up of a benchmark that works as a signed-in user: the private
// keyring (keyring_bench.h), a workspace initialised in a temporary folder
// that the process is pointed at (TALIX_OS_WORKSPACE_ROOT), and, unless none
// is asked for, an account signed in on it as a sign-in leaves it (the
// account rows, the durable authority, the session in the keyring). Header
// only, for benchmarks that link the accounts and workspace libraries; the
// benchmark's main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keyring_bench.h"
#include "storage/sqlite.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::bench {

struct SignedInWorkspace {
    test::TempDir dir;
    std::filesystem::path root;
    test::ScopedEnv env;

    [[nodiscard]] storage::Connection open() const { return must(workspace::open_database(root), "workspace database"); }
};

// The workspace is <dir>/workspace; `account_id` is signed in unless none.
inline std::unique_ptr<SignedInWorkspace> signed_in_workspace(std::string_view name,
                                                              std::optional<std::int64_t> account_id) {
    start_private_keyring();
    auto made = std::make_unique<SignedInWorkspace>(SignedInWorkspace{must(test::TempDir::create(name), "temp dir"), {}, {}});
    made->root = made->dir.path() / "workspace";
    made->env.set("TALIX_OS_WORKSPACE_ROOT", made->root.string());
    must(workspace::initialize_workspace_at(made->root), "workspace");
    if (account_id) {
        auto database = made->open();
        must(test::sign_in_workspace_account(database, *account_id, std::chrono::hours(24)), "sign-in");
    }
    return made;
}

}  // namespace talix::bench
