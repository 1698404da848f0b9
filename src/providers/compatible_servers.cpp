#include "providers/compatible_servers.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "providers/command_steps.h"
#include "providers/provider_cleanup.h"
#include "providers/provider_credential_recovery.h"
#include "providers/provider_secret.h"
#include "ruvek/model_catalog/catalog.h"
#include "ruvek/provider/client.h"
#include "ruvek/provider/compatible_server.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::providers {

using ruvek::provider::COMPATIBLE_PROVIDER;
using ruvek::provider::TalixProviderClient;

namespace {

constexpr std::string_view SERVER_COLUMNS = "credential_ref, owner_account_id, label, base_url, has_key, updated_at";
constexpr std::chrono::seconds MODEL_LIST_TIMEOUT{20};

SavedCompatibleServer server_from_row(const storage::Statement& row) {
    SavedCompatibleServer server;
    server.credential_ref = row.column_text(0);
    server.owner_account_id = row.column_int64(1);
    server.label = row.column_text(2);
    server.base_url = row.column_text(3);
    server.has_key = row.column_int64(4) == 1;
    server.updated_at = row.column_text(5);
    return server;
}

std::string host_of(std::string_view base_url) {
    std::string_view rest = base_url;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    return std::string(rest.substr(0, rest.find('/')));
}

// A transport failure of the client ("did not answer", "request failed:")
// rather than an HTTP answer of the server.
bool unreachable(std::string_view error) {
    return error.find("request failed with HTTP") == std::string_view::npos;
}

// One of the client's time-limit sentences (nothing came, a stall, the
// whole request's bound).
bool ran_out_of_time(std::string_view error) {
    for (const std::string_view mark : {" did not answer within ", " stopped sending for ", " did not finish within "})
        if (error.find(mark) != std::string_view::npos) return true;
    return false;
}

ProviderCheckResult failed_check(const ProviderSetupState& state, std::vector<ProviderModel> models,
                                 std::string message) {
    ProviderCheckResult check;
    check.provider = state.provider;
    check.ok = false;
    check.status = PROVIDER_STORED_UNVERIFIED;
    check.models = std::move(models);
    check.model_count = check.models.size();
    check.message = std::move(message);
    check.checked_at = now_rfc3339();
    check.credential_ref = state.credential_ref;
    return check;
}

Result<void> delete_server_row(storage::Connection& db, std::string_view credential_ref) {
    TRY(ensure_compatible_servers_table(db));
    TRY(db.execute("DELETE FROM openai_compatible_server_models WHERE credential_ref = ?1", credential_ref));
    TRY(db.execute("DELETE FROM openai_compatible_server_images WHERE credential_ref = ?1", credential_ref));
    return db.execute("DELETE FROM openai_compatible_servers WHERE credential_ref = ?1", credential_ref);
}

}  // namespace

// The account's setup naming the server saved under `reference`, stored and
// waiting for its live check.
ProviderSetupState compatible_server_setup_state(std::int64_t owner, const std::string& reference, const std::string& at) {
    ProviderSetupState next = default_provider_state_for_account(owner);
    next.configured = true;
    next.provider = std::string(COMPATIBLE_PROVIDER);
    next.method = "api_key";
    next.credential_ref = reference;
    next.status = PROVIDER_STORED_UNVERIFIED;
    next.assistant_available = false;
    next.updated_at = at;
    return next;
}

Result<void> ensure_compatible_servers_table(storage::Connection& db) {
    return db.exec(
        "CREATE TABLE IF NOT EXISTS openai_compatible_servers ("
        "credential_ref TEXT PRIMARY KEY NOT NULL, owner_account_id INTEGER NOT NULL, label TEXT NOT NULL, "
        "base_url TEXT NOT NULL, has_key INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS openai_compatible_server_models ("
        "credential_ref TEXT NOT NULL, position INTEGER NOT NULL, model_id TEXT NOT NULL, "
        "PRIMARY KEY (credential_ref, position));"
        // What is known of whether a model of a saved server reads images:
        // the server said at its check that it does ('server') or does not
        // ('server_no'), or the user marked it as reading them ('user').
        "CREATE TABLE IF NOT EXISTS openai_compatible_server_images ("
        "credential_ref TEXT NOT NULL, model_id TEXT NOT NULL, source TEXT NOT NULL, "
        "PRIMARY KEY (credential_ref, model_id))");
}

Result<void> keep_compatible_server_image_answer(storage::Connection& db, std::string_view credential_ref,
                                                 std::string_view model, std::optional<bool> reads_images) {
    if (!reads_images) return {};
    TRY(ensure_compatible_servers_table(db));
    if (*reads_images)
        return db.execute("INSERT INTO openai_compatible_server_images (credential_ref, model_id, source) "
                          "VALUES (?1, ?2, 'server') ON CONFLICT (credential_ref, model_id) "
                          "DO UPDATE SET source = 'server' WHERE source = 'server_no'",
                          credential_ref, model);
    // What the user marked stands against a server that knows nothing of it;
    // the server's no is kept so the window can say the server said it.
    return db.execute("INSERT INTO openai_compatible_server_images (credential_ref, model_id, source) "
                      "VALUES (?1, ?2, 'server_no') ON CONFLICT (credential_ref, model_id) "
                      "DO UPDATE SET source = 'server_no' WHERE source = 'server'",
                      credential_ref, model);
}

Result<void> mark_compatible_server_model_images(storage::Connection& db, std::string_view credential_ref,
                                                 std::string_view model, bool reads_images) {
    TRY(ensure_compatible_servers_table(db));
    if (reads_images)
        return db.execute("INSERT OR REPLACE INTO openai_compatible_server_images (credential_ref, model_id, source) "
                          "VALUES (?1, ?2, 'user')",
                          credential_ref, model);
    return db.execute("DELETE FROM openai_compatible_server_images WHERE credential_ref = ?1 AND model_id = ?2",
                      credential_ref, model);
}

Result<std::vector<std::string>> compatible_server_image_models(storage::Connection& db,
                                                                std::string_view credential_ref) {
    TRY(ensure_compatible_servers_table(db));
    return db.query_all("SELECT model_id FROM openai_compatible_server_images WHERE credential_ref = ?1 "
                        "AND source <> 'server_no' ORDER BY model_id",
                        [](const storage::Statement& row) { return row.column_text(0); }, credential_ref);
}

Result<std::vector<CompatibleImageAnswer>> compatible_server_image_answers(storage::Connection& db,
                                                                           std::string_view credential_ref) {
    TRY(ensure_compatible_servers_table(db));
    return db.query_all("SELECT model_id, source FROM openai_compatible_server_images WHERE credential_ref = ?1 "
                        "ORDER BY model_id",
                        [](const storage::Statement& row) {
                            return CompatibleImageAnswer{row.column_text(0), row.column_text(1)};
                        },
                        credential_ref);
}

Result<void> keep_compatible_server_models(storage::Connection& db, std::string_view credential_ref,
                                           const std::vector<ProviderModel>& models) {
    TRY(ensure_compatible_servers_table(db));
    TRY(db.execute("DELETE FROM openai_compatible_server_models WHERE credential_ref = ?1", credential_ref));
    std::int64_t position = 0;
    for (const auto& model : models) {
        if (static_cast<std::size_t>(position) >= ruvek::provider::MAX_COMPATIBLE_MODELS) break;
        TRY(db.execute("INSERT INTO openai_compatible_server_models (credential_ref, position, model_id) "
                       "VALUES (?1, ?2, ?3)",
                       credential_ref, position, model.model_id));
        ++position;
    }
    return {};
}

Result<std::vector<std::string>> compatible_server_models(storage::Connection& db, std::string_view credential_ref) {
    TRY(ensure_compatible_servers_table(db));
    return db.query_all("SELECT model_id FROM openai_compatible_server_models WHERE credential_ref = ?1 "
                        "ORDER BY position",
                        [](const storage::Statement& row) { return row.column_text(0); }, credential_ref);
}

Result<std::optional<SavedCompatibleServer>> load_compatible_server(storage::Connection& db,
                                                                    std::string_view credential_ref) {
    TRY(ensure_compatible_servers_table(db));
    return db.query_one(fmt::format("SELECT {} FROM openai_compatible_servers WHERE credential_ref = ?1",
                                    SERVER_COLUMNS),
                        server_from_row, credential_ref);
}

Result<std::vector<SavedCompatibleServer>> list_compatible_servers(storage::Connection& db, std::int64_t owner) {
    TRY(ensure_compatible_servers_table(db));
    return db.query_all(fmt::format("SELECT {} FROM openai_compatible_servers WHERE owner_account_id = ?1 "
                                    "ORDER BY label, base_url",
                                    SERVER_COLUMNS),
                        server_from_row, owner);
}

bool names_saved_compatible_server(const std::filesystem::path& root, const ProviderSetupState& setup) {
    if (unicode::ascii_lower(setup.provider) != COMPATIBLE_PROVIDER || !setup.credential_ref) return false;
    auto found = under_transition_lock(root, [&](storage::Connection& db) {
        return load_compatible_server(db, *setup.credential_ref);
    });
    // Unknown counts as saved: a key is never removed on a guess.
    return !found || found->has_value();
}

Result<std::string> check_server_label(std::string_view label, std::string_view base_url) {
    std::string text(unicode::trim_whitespace(label));
    if (text.empty()) text = host_of(base_url);
    if (!unicode::is_valid_utf8(text)) return fail("The server's label is not valid text.");
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return fail("The server's label must not hold control characters.");
    if (unicode::scalar_count(text) > MAX_SERVER_LABEL_CHARS)
        return fail("The server's label is longer than 80 characters.");
    return text;
}

Result<ProviderSetupState> save_compatible_server(const std::filesystem::path& root,
                                                  const ProviderAuthorityLease& lease, std::string_view base_url,
                                                  std::string_view label, std::optional<std::string> api_key) {
    SavedServerStep step = TRY(save_compatible_server_step(root, lease, base_url, label, std::move(api_key), true));
    return std::move(*step.committed);
}

bool replaces_server_in_use(const std::filesystem::path& root, const ProviderAuthorityLease& lease,
                            std::string_view base_url) {
    if (unicode::ascii_lower(lease.state.provider) != COMPATIBLE_PROVIDER || !lease.state.credential_ref) return false;
    auto address = ruvek::provider::check_compatible_server_address(base_url);
    if (!address) return false;
    auto in_use = under_transition_lock(root, [&](storage::Connection& db) {
        return load_compatible_server(db, *lease.state.credential_ref);
    });
    return in_use && *in_use && (*in_use)->base_url == *address;
}

Result<SavedServerStep> save_compatible_server_step(const std::filesystem::path& root,
                                                    const ProviderAuthorityLease& lease, std::string_view base_url,
                                                    std::string_view label, std::optional<std::string> api_key,
                                                    bool in_use) {
    const std::string address = TRY(ruvek::provider::check_compatible_server_address(base_url));
    const std::string shown = TRY(check_server_label(label, address));
    std::string key(api_key ? unicode::trim_whitespace(*api_key) : std::string_view());
    if (key.find_first_of("\r\n") != std::string::npos) {
        secure_wipe(key);
        return fail("The API key must be on one line.");
    }
    const std::int64_t owner = lease.authority.account_id;
    const std::string reference = provider_credential_id(COMPATIBLE_PROVIDER, owner);
    ProviderSaveInFlight in_flight(reference);
    if (!key.empty()) {
        if (auto recorded = record_provider_secret_entry(root, owner, COMPATIBLE_PROVIDER, reference); !recorded) {
            secure_wipe(key);
            return fail(recorded.error());
        }
        auto stored = store_provider_secret(reference, key);
        secure_wipe(key);
        if (!stored) return fail(stored.error());
    }

    SavedCompatibleServer server;
    server.credential_ref = reference;
    server.owner_account_id = owner;
    server.label = shown;
    server.base_url = address;
    server.has_key = api_key && !unicode::is_ascii_blank(*api_key);
    server.updated_at = now_rfc3339();

    ProviderSetupState next = compatible_server_setup_state(owner, reference, server.updated_at);

    // The row goes in first, in its own transaction: a stop before the
    // setup's commit leaves a whole saved server that is not in use, never a
    // setup naming a server that is not there. So the row the setup in use
    // names stays until the setup's commit names its successor; it goes
    // with that commit.
    const std::optional<std::string> in_use_ref =
        in_use && unicode::ascii_lower(lease.state.provider) == COMPATIBLE_PROVIDER ? lease.state.credential_ref
                                                                                    : std::nullopt;
    std::vector<SavedCompatibleServer> replaced;
    std::optional<SavedCompatibleServer> successor_of;
    auto saved = under_transition_lock(root, [&](storage::Connection& db) -> Result<void> {
        TRY(assert_provider_authority_lease(db, lease));
        TRY(ensure_compatible_servers_table(db));
        auto transaction = TRY(storage::Transaction::begin(db));
        for (auto& other : TRY(list_compatible_servers(db, owner))) {
            if (other.base_url != address) continue;
            if (other.credential_ref == in_use_ref) {
                successor_of = std::move(other);
                continue;
            }
            TRY(delete_server_row(db, other.credential_ref));
            replaced.push_back(std::move(other));
        }
        TRY(db.execute("INSERT INTO openai_compatible_servers (credential_ref, owner_account_id, label, base_url, "
                       "has_key, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       server.credential_ref, owner, server.label, server.base_url, server.has_key,
                       server.updated_at));
        return transaction.commit();
    });
    auto undo = [&](const std::string& error) -> Result<SavedServerStep> {
        (void)under_transition_lock(root, [&](storage::Connection& db) { return delete_server_row(db, reference); });
        ProviderSetupState staged = next;
        const auto failures = cleanup_staged_provider_state(root, staged);
        if (failures.empty()) return fail(error);
        return fail(error + " Credential cleanup also failed: " + failures.front());
    };
    if (!saved) return undo(saved.error());

    // The server this one replaced at the same address lets go of its key.
    auto let_go_of_replaced = [&] {
        for (const auto& old : replaced) {
            ProviderSetupState gone = default_provider_state_for_account(owner);
            gone.provider = std::string(COMPATIBLE_PROVIDER);
            gone.method = "api_key";
            gone.credential_ref = old.credential_ref;
            (void)cleanup_staged_provider_state(root, gone);
        }
    };
    if (!in_use) {
        let_go_of_replaced();
        return SavedServerStep{std::move(server), std::nullopt};
    }

    const Receipt receipt = make_receipt("TALIX Core Provider Setup", std::string(COMPATIBLE_PROVIDER), next.status,
                                         "account_ref=" + lease.authority.owner_account_ref +
                                             "\nmethod=api_key\nserver=" + address + "\nsecret_storage=" +
                                             (server.has_key ? "os credential store" : "none") +
                                             "\nassistant_available=false");
    TALIX_FAILPOINT("compatible_save.row_saved");
    // The server this one succeeds in use goes with the commit that names
    // the successor, its key staged for removal in the same transaction (a
    // stop after the commit leaves the removal to start-up).
    std::optional<ProviderSetupState> succeeded;
    if (successor_of) {
        succeeded = default_provider_state_for_account(owner);
        succeeded->provider = std::string(COMPATIBLE_PROVIDER);
        succeeded->method = "api_key";
        succeeded->credential_ref = successor_of->credential_ref;
    }
    auto committed = commit(root, lease, next, receipt, [&](storage::Connection& db) -> Result<void> {
        if (!succeeded) return {};
        TRY(stage_provider_cleanup(db, *succeeded));
        return delete_server_row(db, *succeeded->credential_ref);
    });
    if (!committed) return undo(committed.error());
    TALIX_FAILPOINT("compatible_save.committed");
    if (succeeded) (void)cleanup_staged_provider_state(root, *succeeded);
    let_go_of_replaced();
    return SavedServerStep{std::move(server), std::move(*committed)};
}

Result<ProviderSetupState> use_saved_compatible_server(const std::filesystem::path& root,
                                                       const ProviderAuthorityLease& lease,
                                                       const SavedCompatibleServer& server) {
    const std::int64_t owner = lease.authority.account_id;
    if (server.owner_account_id != owner) return fail("This server is not saved for the signed-in account.");
    const ProviderSetupState next = compatible_server_setup_state(owner, server.credential_ref, now_rfc3339());
    const Receipt receipt = make_receipt("TALIX Core Provider Setup", std::string(COMPATIBLE_PROVIDER), next.status,
                                         "account_ref=" + lease.authority.owner_account_ref +
                                             "\nmethod=api_key\nserver=" + server.base_url +
                                             "\nswitched_to_saved_server=true\nassistant_available=false");
    return commit(root, lease, next, receipt);
}

Result<std::vector<std::string>> remove_saved_compatible_server(const std::filesystem::path& root,
                                                                const ProviderAuthorityLease& lease,
                                                                const SavedCompatibleServer& server) {
    const std::int64_t owner = lease.authority.account_id;
    if (server.owner_account_id != owner) return fail("This server is not saved for the signed-in account.");
    if (unicode::ascii_lower(lease.state.provider) == COMPATIBLE_PROVIDER &&
        lease.state.credential_ref == server.credential_ref)
        return fail("This server is in use: disconnect it to remove it.");
    ProviderSetupState gone = default_provider_state_for_account(owner);
    gone.provider = std::string(COMPATIBLE_PROVIDER);
    gone.method = "api_key";
    gone.credential_ref = server.credential_ref;
    TRY(under_transition_lock(root, [&](storage::Connection& db) -> Result<void> {
        auto transaction = TRY(storage::Transaction::begin(db));
        // Under the same fence as a setup change: a pick of this server since
        // the lease was taken refuses the removal.
        TRY(assert_provider_authority_lease(db, lease));
        // Staged with the removal, so a stop before the key goes leaves a
        // pending cleanup that start-up finishes, never a key nothing names.
        TRY(stage_provider_cleanup(db, gone));
        TRY(delete_server_row(db, server.credential_ref));
        TRY(insert_receipt(db, make_receipt("Remove OpenAI-compatible Server", server.label, "server removed",
                                            "account_ref=" + lease.authority.owner_account_ref +
                                                "\nserver=" + server.base_url + "\nsecret_storage=" +
                                                (server.has_key ? "os credential store, removed" : "none") +
                                                "\nraw_secrets_logged=false")));
        return transaction.commit();
    }));
    return cleanup_staged_provider_state(root, gone);
}

Result<ProviderCheckResult> check_compatible_server(const ProviderSetupState& state,
                                                    const SavedCompatibleServer& server, std::string_view model,
                                                    bool picked, const std::function<Result<void>()>& cancel,
                                                    std::chrono::milliseconds prompt_limit) {
    const std::string at = "The server at " + server.base_url;
    SecretString key;
    if (server.has_key) {
        auto loaded = read_provider_secret(server.credential_ref);
        if (!loaded)
            return failed_check(state, {},
                                "The server's API key could not be read from the keyring: " + loaded.error() +
                                    " Save the server again with its key.");
        key = std::move(*loaded);
    }
    auto client = TRY(TalixProviderClient::compatible_server_client(server.base_url, std::move(key)));
    client.request_timeout = MODEL_LIST_TIMEOUT;
    client.transfer_limit = MODEL_LIST_TIMEOUT;
    client.cancel = cancel;

    auto discovered = client.discover_provider_models();
    if (!discovered) {
        if (unreachable(discovered.error()))
            return failed_check(state, {}, at + " could not be reached: " + discovered.error());
        return failed_check(state, {}, at + " did not list its models: " + discovered.error());
    }
    std::vector<ProviderModel> models = std::move(*discovered);
    for (auto& entry : models) entry.label = compatible_model_label(entry.model_id, server.label);

    const std::string chosen(unicode::trim_whitespace(model));
    const bool listed = std::any_of(models.begin(), models.end(),
                                    [&](const ProviderModel& entry) { return entry.model_id == chosen; });
    std::string used = chosen;
    if (!listed && !models.empty()) {
        // Only the user's own pick is held to; the account's model may be
        // another server's or another route's, which this server would refuse.
        if (picked && !chosen.empty())
            return failed_check(state, std::move(models), "'" + chosen + "' is not a model this server offers.");
        used = models.front().model_id;
    }
    if (used.empty())
        return failed_check(state, std::move(models),
                            at + " lists no models: type the name of the model it runs in the model field.");

    ruvek::types::ProviderChatRequest request;
    request.model = used;
    request.messages.push_back({"user", std::string(TEST_PROMPT), {}, std::nullopt});
    // A model that does not stop at "ok" (a small one, or one that reasons
    // first) would otherwise write until the time runs out.
    request.generation.max_output_tokens = CHECK_ANSWER_TOKENS;
    client.request_timeout = prompt_limit;
    client.transfer_limit = prompt_limit;
    auto answer = client.complete(request);
    if (!answer) {
        // The server listed its models, so it was reached: it was too slow.
        if (ran_out_of_time(answer.error()))
            return failed_check(state, std::move(models),
                                fmt::format("{} answered but did not finish the test prompt within {:g} seconds. "
                                            "Check that the server has loaded model {}, then try again.",
                                            at, std::chrono::duration<double>(prompt_limit).count(), used));
        if (unreachable(answer.error()))
            return failed_check(state, std::move(models), at + " could not be reached: " + answer.error());
        if (answer.error().find("HTTP 404") != std::string::npos)
            return failed_check(state, std::move(models), "'" + used + "' is not a model this server offers.");
        return failed_check(state, std::move(models), at + " refused the test prompt: " + answer.error());
    }
    if (models.empty())
        models.push_back(ProviderModel::discovered(used, compatible_model_label(used, server.label), "api_key"));
    apply_provider_inference_evidence(models, used, std::optional<std::string>(used));
    // The model the test prompt ran on, which the chat then uses.
    for (auto& entry : models)
        if (entry.model_id == used) entry.origin = ruvek::model_catalog::ORIGIN_PROVIDER_CHECK;

    ProviderCheckResult check = failed_check(state, std::move(models), at + " answered, and model " + used + " replied.");
    check.ok = true;
    check.status = PROVIDER_VERIFIED;
    check.checked_model = used;
    check.checked_model_reads_images = client.compatible_model_reads_images(used);
    return check;
}

std::string compatible_model_label(std::string_view model_id, std::string_view server_label) {
    return std::string(model_id) + " \u00b7 " + std::string(server_label);
}

void install_compatible_server_lookup() {
    ruvek::provider::set_compatible_server_lookup(
        [](std::string_view credential_ref) -> Result<ruvek::provider::CompatibleServer> {
            const std::filesystem::path root = TRY(workspace::workspace_root());
            // A read only, so a client may be built while its caller holds the
            // account-authority lock.
            storage::Connection db = TRY(workspace::open_database(root));
            auto found = TRY(load_compatible_server(db, credential_ref));
            if (!found) return fail("The OpenAI-compatible server of this conversation is no longer saved.");
            return ruvek::provider::CompatibleServer{found->base_url, found->label, found->has_key,
                                                     TRY(compatible_server_image_models(db, credential_ref))};
        });
}

}  // namespace talix::providers
