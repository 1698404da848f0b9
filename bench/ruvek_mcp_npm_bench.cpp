// The cost of one MCP tool call (permit, spawn, handshake, one request, stop)
// against the public "everything" server from npm run by node, beside its
// floor: bench/mcp_minimal_client.py starting the same server and driving the
// same three messages (initialize, notifications/initialized, tools/call),
// reading both replies and killing the server at once. The floor includes
// the Python interpreter's own start-up; the product closes the server's
// input and grants it up to 500 ms to exit before stopping its group.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "process/capture.h"
#include "process/command.h"
#include "ruvek/mcp/tools.h"
#include "support/build_tree.h"

namespace {

using talix::json::Value;

const std::string EVERYTHING =
    (std::filesystem::path(TALIX_MCP_SERVERS) / "@modelcontextprotocol/server-everything/dist/index.js").string();

bool installed(benchmark::State& state) {
    if (std::filesystem::exists(EVERYTHING)) return true;
    state.SkipWithError("npm MCP servers are not installed; run scripts/setup");
    return false;
}

talix::ruvek::types::RuvekMcpServer server() {
    talix::ruvek::types::RuvekMcpServer out;
    out.server_id = "bench-everything";
    out.transport = "stdio";
    out.command = "node";
    out.args = {EVERYTHING, "stdio"};
    out.enabled = true;
    return out;
}

void BM_NpmEverythingToolCall(benchmark::State& state) {
    if (!installed(state)) return;
    const Value arguments = Value::parse(R"({"message":"hello"})");
    for (auto _ : state) {
        auto outcome = talix::ruvek::mcp::call_mcp_tool(server(), {}, "echo", arguments);
        if (!outcome || outcome->is_error) {
            state.SkipWithError(outcome ? "the server refused echo" : outcome.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(outcome->content);
    }
}
BENCHMARK(BM_NpmEverythingToolCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_NpmEverythingMinimalClientFloor(benchmark::State& state) {
    if (!installed(state)) return;
    talix::process::Command command("python3");
    command.arg(talix::test::in_source_tree(TALIX_MCP_MINIMAL_CLIENT))
        .arg("echo")
        .arg(R"({"message":"hello"})")
        .arg("--")
        .arg("node")
        .arg(EVERYTHING)
        .arg("stdio");
    for (auto _ : state) {
        auto output = talix::process::run_captured(command, {});
        if (!output || output->stdout_bytes.find("Echo: hello") == std::string::npos) {
            state.SkipWithError("the minimal client got no echo reply");
            return;
        }
        benchmark::DoNotOptimize(output->stdout_bytes);
    }
}
BENCHMARK(BM_NpmEverythingMinimalClientFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
