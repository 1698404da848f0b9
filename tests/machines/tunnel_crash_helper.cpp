// Stands in for the program while a dashboard's session tunnel is open:
// opens one to the ssh target argv[1] for the page argv[2] in the workspace
// the environment names, writes the ssh pid to the file argv[3], then waits
// to be killed. The crash test kills it, as a crash would.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "machines/commands/dashboard_routes.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc != 4) return 2;
    const workspace::DashboardProfile dashboard{.id = "dash-crash", .name = "D", .runtime = "Dizido",
                                                .host_id = std::nullopt, .url = "", .route_mode = "needs-tunnel",
                                                .source = "manual", .status = "saved", .updated_at = ""};
    auto route = machines::commands::build_dashboard_tunnel(dashboard, argv[1], argv[2]);
    if (!route) {
        std::fprintf(stderr, "%s\n", route.error().c_str());
        return 1;
    }
    const auto pid = machines::commands::dashboard_tunnel_pid("dash-crash");
    if (!pid) return 3;
    {
        std::ofstream out(std::string(argv[3]) + ".part");
        out << *pid << "\n";
    }
    std::rename((std::string(argv[3]) + ".part").c_str(), argv[3]);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
