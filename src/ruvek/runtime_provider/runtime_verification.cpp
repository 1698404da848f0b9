#include "ruvek/runtime_provider/runtime_verification.h"

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "ruvek/runtime_provider/core_selection.h"
#include "ruvek/runtime_provider/failure_words.h"
#include "ruvek/runtime_provider/records.h"
#include "ruvek/runtime_provider/runtime_client.h"
#include "ruvek/runtime_provider/runtime_state.h"
#include "ruvek/runtime_provider/runtime_store.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::ruvek::runtime_provider {

namespace authority = accounts::authority;

bool verification_answer_counts(const Result<types::ProviderChatResponse>& outcome) {
    return outcome && outcome->content && !unicode::trim_whitespace(*outcome->content).empty() &&
           outcome->tool_calls.empty();
}

Result<std::optional<providers::ProviderCheckResult>> verify_active_runtime_provider(const std::filesystem::path& root) {
    using None = std::optional<providers::ProviderCheckResult>;
    authority::ActiveAccountAuthority started;
    types::RuvekProviderState state;
    std::vector<model_catalog::ProviderModel> models;
    {
        auto lock = TRY(authority::transition());
        auto db = TRY(workspace::open_database(root));
        auto current = TRY(authority::current(db));
        if (!current) return fail(std::string(authority::NO_ACTIVE_ACCOUNT));
        started = *current;
        auto found = TRY(runtime_provider_state(db, started.owner_account_ref, std::nullopt));
        if (!found) return None();
        state = std::move(*found);
        models = TRY(runtime_models(db, started.owner_account_ref, state.provider));
    }

    types::ProviderChatRequest request;
    request.model = state.model;
    request.messages.push_back({"user", std::string(VERIFICATION_PROMPT), {}, std::nullopt});
    Result<types::ProviderChatResponse> outcome = fail("Runtime verification requires a runtime binding");
    if (state.method == "runtime") {
        auto client = RuntimeProviderClient::from_snapshot(state.provider, state.credential_ref);
        if (client)
            outcome = (*client)->complete(request, std::chrono::duration_cast<std::chrono::milliseconds>(VERIFICATION_LIMIT),
                                          nullptr);
        else
            outcome = fail(client.error());
    }

    auto lock = TRY(authority::transition());
    auto db = TRY(workspace::open_database(root));
    const auto active = TRY(authority::active_read_only(db));
    if (active.owner_account_ref != started.owner_account_ref || active.account_id != started.account_id ||
        active.authority_revision != started.authority_revision)
        return fail(std::string(ACCOUNT_CHANGED_DURING_VERIFICATION));
    auto again = TRY(runtime_provider_state(db, started.owner_account_ref, std::nullopt));
    if (!again || again->model != state.model || again->credential_ref != state.credential_ref)
        return fail("Runtime selection changed during verification; result discarded");

    providers::ProviderCheckResult result;
    result.provider = state.provider;
    result.ok = verification_answer_counts(outcome);
    result.status = result.ok ? "verified" : "runtime_error";
    result.models = std::move(models);
    result.model_count = result.models.size();
    if (!result.ok && !outcome)
        result.message = live_test_failed(state.provider == "codex-runtime" ? CODEX : CLAUDE_CODE, outcome.error());
    else if (!result.ok)
        result.message = "Runtime verification failed. Check its sign-in, model access, and quota.";
    else if (outcome->reported_model)
        result.message = "The runtime returned a live response and reported its model identity.";
    else
        result.message = "The runtime returned a live response. Its protocol did not report the actual model identity.";
    result.checked_at = timestamp();
    return None(std::move(result));
}

}  // namespace talix::ruvek::runtime_provider
