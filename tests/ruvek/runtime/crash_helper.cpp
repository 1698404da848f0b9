// Test helper: drives one queued run of account.3 on the database named by
// argv[1] (argv[2] the run id) through the run loop, with the workspace
// folder argv[3] and the provider model at the OpenAI-style base URL
// argv[4] whose certificate authority is argv[5]. Linked with the failpoint
// variants of the run engine and the store, so TALIX_FAILPOINT can stop it
// inside a run. Exit 0 when the run ended, 1 with the error on stderr.
#include <cstdio>
#include <memory>
#include <string>

#include "ruvek/cipher/field_cipher.h"
#include "ruvek/provider/client.h"
#include "ruvek/runtime/runtime.h"
#include "ruvek/store/store.h"
#include "ruvek/store/live_runs.h"
#include "ruvek/tool_runtime/environment.h"

namespace {

using namespace talix;

Result<void> drive(const std::string& path, const std::string& run_id, const std::string& workspace,
                   const std::string& base_url, const std::string& ca_file) {
    // This helper stands in for the process that queued the run (the test
    // queued it in its own process), so its opening must not settle the run
    // as left queued by an ended process.
    ruvek::store::note_queued_here("account.3", run_id);
    ruvek::store::RuvekStore store = TRY(ruvek::store::RuvekStore::open_for_authority(
        path, std::make_shared<const ruvek::cipher::TalixRuvekFieldCipher>(path),
        {.owner_account_ref = "account.3", .account_id = 3, .authority_revision = 1}));
    ruvek::provider::ProviderEndpoints endpoints;
    endpoints.openai = base_url;
    endpoints.extra_ca_file = ca_file;
    auto client =
        TRY(ruvek::provider::TalixProviderClient::verification_client("openai", "api_key", "sk-helper", endpoints));
    const auto environment = TRY(ruvek::tool_runtime::RuvekToolEnvironment::open(workspace));
    ruvek::runtime::RuvekRuntime runtime(store, client);
    runtime.set_tool_environment(&environment);
    TRY(runtime.execute_existing_run(run_id));
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    auto done = drive(argv[1], argv[2], argv[3], argv[4], argv[5]);
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
