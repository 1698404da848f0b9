// Writes Velmarr's state or a journal batch with the failpoints of the state
// store live, so a test can stop it at each step and check what a restart
// finds.
//
//   velmarr_state_crash_helper persist <workspace root> <session id> <title>
//     loads the store as start-up does, gives the session the title, and
//     writes the store;
//   velmarr_state_crash_helper journal <runtime folder> <session id> <first seq> <count>
//     appends one batch of <count> events numbered from <first seq>.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "velmarr/state/journal.h"
#include "velmarr/state/persistence.h"

namespace {

int persist(const char* root, const std::string& session_id, const std::string& title) {
    const auto paths = talix::velmarr::StatePaths::under_workspace(root);
    auto store = talix::velmarr::load_store_at_startup(paths);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().c_str());
        return 1;
    }
    auto found = store->sessions.find(session_id);
    if (found == store->sessions.end()) {
        std::fprintf(stderr, "no session %s\n", session_id.c_str());
        return 1;
    }
    found->second.session.title = title;
    auto written = talix::velmarr::persist_store(paths.state_file, *store);
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
        return 1;
    }
    return 0;
}

int journal(const char* runtime_dir, const std::string& session_id, std::uint64_t first, std::uint64_t count) {
    std::vector<talix::json::Value> events;
    for (std::uint64_t i = 0; i < count; ++i) {
        events.push_back(talix::json::Value{{"at", 1700000000000ull + i},
                                            {"kind", "assistant_text"},
                                            {"seq", first + i},
                                            {"sessionId", session_id},
                                            {"streaming", true},
                                            {"text", "Grüße — ✓ 第" + std::to_string(first + i) + "步 😀"}});
    }
    auto written = talix::velmarr::append_stream_journal(runtime_dir, session_id, events);
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "persist") return persist(argv[2], args[2], args[3]);
    if (args.size() == 5 && args[0] == "journal") {
        return journal(argv[2], args[2], std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10));
    }
    std::fprintf(stderr, "usage: velmarr_state_crash_helper persist|journal ...\n");
    return 2;
}
