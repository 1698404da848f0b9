// Claims the seat of the request JSON argv[1] in the workspace the
// environment names and runs it as a dispatched worker would; run by the
// crash tests, which kill it while its tool runs or stop it at a failpoint.
#include <cstdio>

#include "base/json.h"
#include "teams/execution.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    using namespace talix;
    auto parsed = json::parse_strict(argv[1]);
    if (!parsed) return 3;
    auto request = dispatcher::read_value<teams::TeamTaskExecutionRequest>(*parsed);
    if (!request) return 4;
    auto claimed = teams::assign_team_tasks({*request});
    if (!claimed) {
        std::fprintf(stderr, "%s\n", claimed.error().c_str());
        return 5;
    }
    auto result = teams::run_owned_team_task(std::move(claimed->attempts.front()),
                                             [](const auto&, std::string_view, const auto&, const auto&) {});
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
