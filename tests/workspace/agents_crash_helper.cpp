// Run by the crash test with a failpoint of the workspace library armed:
// "agents <home>" refreshes the agents' workspace folder under <home>;
// "redact <home> <folder> <key> <text>" redacts one journal entry.
#include <cstdio>
#include <string_view>

#include "workspace/default_workspace.h"
#include "workspace/journal.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc == 3 && std::string_view(argv[1]) == "agents") {
        auto report = workspace::ensure_workspace_at(argv[2]);
        if (!report) {
            std::fprintf(stderr, "%s\n", report.error().c_str());
            return 1;
        }
        return 0;
    }
    if (argc == 6 && std::string_view(argv[1]) == "redact") {
        auto redacted = workspace::redact_journal_entry(argv[2], argv[3], argv[4], argv[5]);
        if (!redacted) {
            std::fprintf(stderr, "%s\n", redacted.error().c_str());
            return 1;
        }
        return *redacted ? 0 : 4;
    }
    return 2;
}
