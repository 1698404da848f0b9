#include "ruvek/runtime_provider/core_selection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "accounts/fenced_publish.h"
#include "base/failpoint.h"
#include "crypto/uuid.h"
#include "ruvek/runtime_provider/discovery.h"
#include "ruvek/runtime_provider/failure_words.h"
#include "ruvek/runtime_provider/inference.h"
#include "ruvek/runtime_provider/private_dirs.h"
#include "ruvek/runtime_provider/runtime_state.h"
#include "ruvek/runtime_provider/runtime_store.h"
#include "ruvek/runtime_provider/version_gate.h"
#include "ruvek/runtime_provider/live_tests.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ruvek::runtime_provider {

using dispatcher::field;
using dispatcher::Presence;
namespace authority = accounts::authority;

const dispatcher::RecordTable& record_table(const SetCoreRuntimeProviderInput*) {
    using R = SetCoreRuntimeProviderInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::runtime_id>("runtimeId", Presence::optional),
        field<&R::model_id>("modelId", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"SetCoreRuntimeProviderInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, SetCoreRuntimeProviderInput& out) {
    out = dispatcher::read_or_throw<SetCoreRuntimeProviderInput>(value);
}

namespace {

bool same_authority(const authority::ActiveAccountAuthority& a, const authority::ActiveAccountAuthority& b) {
    return a.owner_account_ref == b.owner_account_ref && a.account_id == b.account_id &&
           a.authority_revision == b.authority_revision;
}

// The intent rules on a connection the caller holds.
Result<void> check_intent_on(storage::Connection& db, const RuntimeSelectionIntent& intent) {
    const auto active = TRY(authority::active_read_only(db));
    if (!same_authority(active, intent.authority)) return fail(std::string(ACCOUNT_CHANGED_DURING_VERIFICATION));
    auto revision = TRY(db.query_one("SELECT revision FROM core_runtime_selection_intents WHERE account_ref=?1",
                                     [](const storage::Statement& row) { return row.column_text(0); },
                                     intent.authority.owner_account_ref));
    if (!revision || *revision != intent.revision) return fail(std::string(NEWER_CHOICE));
    return {};
}

types::ProviderChatRequest verification_request(std::string model) {
    types::ProviderChatRequest request;
    request.model = std::move(model);
    request.messages.push_back({"user", std::string(VERIFICATION_PROMPT), {}, std::nullopt});
    return request;
}

// What the slow, unlocked part of a choice found.
struct Proven {
    CoreRuntimeProviderOption option;
    std::optional<std::string> observed_model;
};

}  // namespace

Result<RuntimeSelectionIntent> begin_core_runtime_selection() {
    const auto root = TRY(workspace::workspace_root());
    auto guard = TRY(authority::transition());
    auto db = TRY(workspace::open_database(root));
    auto current = TRY(authority::current(db));
    if (!current) return fail(std::string(authority::NO_ACTIVE_ACCOUNT));
    TRY(ensure_runtime_tables(db));
    RuntimeSelectionIntent intent{*current, crypto::Uuid::random_v4().hyphenated()};
    TRY(db.execute("INSERT INTO core_runtime_selection_intents(account_ref,revision) VALUES(?1,?2) ON "
                   "CONFLICT(account_ref) DO UPDATE SET revision=excluded.revision",
                   intent.authority.owner_account_ref, intent.revision));
    return intent;
}

Result<void> check_core_runtime_selection(const RuntimeSelectionIntent& intent) {
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    return check_intent_on(db, intent);
}

Result<void> apply_runtime_selection(const SetCoreRuntimeProviderInput& input, std::optional<RuntimeSelectionIntent> intent,
                                     const Guard& guard) {
    const auto root = TRY(workspace::workspace_root());
    if (!intent) intent = TRY(begin_core_runtime_selection());
    const RuntimeSelectionIntent fixed = *intent;
    const Guard selection_guard = [&guard, &fixed]() -> Result<void> {
        if (guard) TRY(guard());
        return check_core_runtime_selection(fixed);
    };

    if (!input.runtime_id) {
        auto lock = TRY(authority::transition());
        TRY(selection_guard());
        auto db = TRY(workspace::open_database(root));
        return db.execute("DELETE FROM core_runtime_selection WHERE account_ref=?1", fixed.authority.owner_account_ref);
    }
    const std::string runtime = *input.runtime_id;
    if (runtime != CODEX && runtime != CLAUDE_CODE) return fail("Unsupported inference runtime");
    if (!input.model_id || !valid_model(*input.model_id)) return fail("Select a runtime model");
    const std::string model = *input.model_id;

    // Discovery, the live proof and the second discovery run without a lock;
    // binding, selection and proof are then published together: one BEGIN
    // IMMEDIATE transaction under the transition lock, so a stop anywhere in
    // it leaves the previous choice whole.
    auto work = [&](const authority::AccountAuthorityLease&) -> Result<Proven> {
        const auto first = TRY(discover_checked(runtime, selection_guard));
        bool listed = false;
        for (const auto& m : first.models) listed = listed || m.model_id == model;
        if (!listed) return fail("Select a model from this runtime's current catalog");
        auto answer = infer(runtime, verification_request(model), VERIFICATION_LIMIT, selection_guard);
        if (!answer) {
            // A newer choice, a switched account or a stop speaks for itself;
            // anything else failed the live test, which the catalog goes on
            // saying after this answer.
            TRY(selection_guard());
            std::string refused = live_test_failed(runtime, answer.error());
            remember_live_test(fixed.authority.owner_account_ref,
                               CoreRuntimeLiveTest{runtime, model, false, refused, timestamp()});
            return fail(std::move(refused));
        }
        remember_live_test(fixed.authority.owner_account_ref, CoreRuntimeLiveTest{runtime, model, true, "", timestamp()});
        auto second = TRY(discover_checked(runtime, selection_guard));
        if (second.principal != first.principal) return fail("Runtime account changed during verification");
        return Proven{std::move(second), answer->reported_model};
    };
    auto publish = [&](storage::Connection& db, Proven proven) -> Result<void> {
        if (guard) TRY(guard());
        TRY(check_intent_on(db, fixed));
        TRY(save_catalog(db, fixed.authority.owner_account_ref, proven.option));
        TALIX_FAILPOINT("runtime_selection.catalog_saved");
        const CoreRuntimeProviderBinding binding{runtime, model, "verified", true, proven.observed_model, timestamp()};
        auto binding_text = json::write_compact(to_json(binding));
        if (!binding_text) return fail(binding_text.error());
        TRY(db.execute("UPDATE core_runtime_providers SET binding_json=?1,binding_revision=?2 WHERE account_ref=?3 AND "
                       "runtime_id=?4",
                       *binding_text, crypto::Uuid::random_v4().hyphenated(), fixed.authority.owner_account_ref, runtime));
        TALIX_FAILPOINT("runtime_selection.binding_written");
        TRY(db.execute("INSERT INTO core_runtime_selection(account_ref,runtime_id) VALUES(?1,?2) ON CONFLICT(account_ref) "
                       "DO UPDATE SET runtime_id=excluded.runtime_id",
                       fixed.authority.owner_account_ref, runtime));
        TALIX_FAILPOINT("runtime_selection.selection_written");
        auto state = TRY(runtime_provider_state(db, fixed.authority.owner_account_ref, std::nullopt));
        if (!state) return fail("Runtime activation was not stored");
        return mark_runtime_verified(db, fixed.authority.owner_account_ref, state->provider, state->model);
    };
    return accounts::run_account_scoped_io_with_fenced_transaction(root, std::nullopt, work, publish);
}

Result<void> control_client_connected(int fd) {
    pollfd entry{fd, POLLRDHUP | POLLHUP | POLLERR, 0};
    const int polled = ::poll(&entry, 1, 0);
    if (polled < 0 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return fail(std::string(CLIENT_DISCONNECTED));
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return {};
    if (n == 0) return fail(std::string(CLIENT_DISCONNECTED));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return fail(std::string(CONTROL_SOCKET_FAILED));
}

Result<std::string> first_runtime_model_for_socket(std::string_view runtime_id, const RuntimeSelectionIntent& intent,
                                                   int fd) {
    const Guard socket_guard = [&]() -> Result<void> {
        TRY(control_client_connected(fd));
        return check_core_runtime_selection(intent);
    };
    auto option = TRY(discover_checked(runtime_id, socket_guard));
    TRY(socket_guard());
    if (option.models.empty()) return fail("No available runtime model; check runtime sign-in");
    return option.models.front().model_id;
}

CoreRuntimeProviderOption unavailable(std::string_view runtime_id, std::string message) {
    CoreRuntimeProviderOption option;
    option.runtime_id = std::string(runtime_id);
    option.provider_id = provider_id(runtime_id).value_or(std::string());
    option.label = runtime_id == CODEX ? "Codex" : "Claude Code";
    if (auto executable = resolve_executable(executable_name(runtime_id))) {
        if (auto dir = PrivateDirectory::create()) {
            BoundedRun run;
            run.program = *executable;
            run.args = {"--version"};
            run.working_dir = dir->path();
            run.time_limit = GATE_RUN_LIMIT;
            option.installed = bounded_process_inner(run).has_value();
        }
    }
    option.authenticated = false;
    option.status = "unavailable";
    option.message = std::move(message);
    option.model_source = "unavailable";
    option.checked_at = timestamp();
    return option;
}

Result<CoreRuntimeProviderCatalog> core_runtime_provider_catalog() {
    const auto root = TRY(workspace::workspace_root());
    authority::ActiveAccountAuthority started;
    {
        auto db = TRY(workspace::open_database(root));
        auto current = TRY(authority::current(db));
        if (!current) return fail(std::string(authority::NO_ACTIVE_ACCOUNT));
        started = *current;
    }
    CoreRuntimeProviderCatalog catalog;
    for (std::string_view runtime : {CODEX, CLAUDE_CODE}) {
        auto found = discover_checked(runtime, nullptr);
        catalog.runtimes.push_back(found ? std::move(*found) : unavailable(runtime, found.error()));
    }
    auto lock = TRY(authority::transition());
    auto db = TRY(workspace::open_database(root));
    const auto active = TRY(authority::active_read_only(db));
    if (!same_authority(active, started)) return fail("Active account changed during runtime discovery");
    for (const auto& option : catalog.runtimes)
        if (option.authenticated) TRY(save_catalog(db, started.owner_account_ref, option));
    catalog.selected = TRY(selected(db, started.owner_account_ref));
    catalog.live_tests = last_live_tests(started.owner_account_ref);
    if (catalog.selected) {
        bool offered = false;
        for (const auto& option : catalog.runtimes)
            if (option.runtime_id == catalog.selected->runtime_id && option.authenticated)
                for (const auto& m : option.models) offered = offered || m.model_id == catalog.selected->model_id;
        if (!offered) {
            catalog.selected->status = "unavailable";
            catalog.selected->verified = false;
        }
    }
    return catalog;
}

Result<CoreRuntimeProviderCatalog> set_core_runtime_provider_from_socket(const SetCoreRuntimeProviderInput& input,
                                                                         const RuntimeSelectionIntent& intent, int fd) {
    Result<void> applied = [&]() -> Result<void> {
        try {
            return apply_runtime_selection(input, intent, [fd] { return control_client_connected(fd); });
        } catch (const std::exception&) {
            return fail("Runtime verification task failed");
        }
    }();
    ::close(fd);
    TRY(applied);
    return core_runtime_provider_catalog();
}

}  // namespace talix::ruvek::runtime_provider
