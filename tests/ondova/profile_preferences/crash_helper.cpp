// Test helper: one preference write in a child process on the workspace
// named by argv[1], for the signed-in account. "<workspace> edit <agent id>"
// saves a desktop edit; "<workspace> exchange <body file> <device id>" runs
// one phone exchange. Linked with the store's failpoint variant, so
// TALIX_FAILPOINT can stop it inside either savepoint.
// Exit 0 on success, 1 with the error on stderr.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "ondova/profile_preferences/exchange.h"
#include "ondova/profile_preferences/store.h"
#include "workspace/database.h"

namespace {

int report(const std::string& error) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace talix;
    using namespace talix::ondova::profile_preferences;
    if (argc < 4) return 2;
    auto db = workspace::open_database(argv[1]);
    if (!db) return report(db.error());
    auto authority = accounts::authority::active(*db);
    if (!authority) return report(authority.error());
    const std::string_view mode = argv[2];
    if (mode == "edit") {
        AgentVoicePreferences voice;
        voice.voice_choice = "System default";
        voice.eleven_labs_voice_source = "Managed";
        auto saved = save_local_preferences(*db, authority->owner_account_ref, "device.talix.desktop.crash", argv[3],
                                            voice, std::nullopt);
        return saved ? 0 : report(saved.error());
    }
    if (mode == "exchange" && argc == 5) {
        std::ifstream file(argv[3]);
        std::stringstream text;
        text << file.rdbuf();
        auto body = json::parse_strict(text.str());
        if (!body) return report(body.error());
        auto reply = exchange_profile_preferences(*db, *authority, argv[4], *body);
        return reply ? 0 : report(reply.error());
    }
    return 2;
}
