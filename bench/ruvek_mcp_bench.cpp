// The cost of one MCP tool call (permit, spawn, handshake, one request, stop)
// against the Python test server, beside its floor: the same server started
// through the process library and fed the same three messages at once, read
// to its end (no waiting between handshake and request, no reader threads).
#include <benchmark/benchmark.h>

#include <string>

#include "process/capture.h"
#include "process/command.h"
#include "ruvek/mcp/tools.h"
#include "support/build_tree.h"

namespace {

using talix::json::Value;

talix::ruvek::types::RuvekMcpServer server() {
    talix::ruvek::types::RuvekMcpServer out;
    out.server_id = "bench";
    out.transport = "stdio";
    out.command = "python3";
    out.args = {talix::test::in_source_tree(TALIX_MCP_TEST_SERVER)};
    out.enabled = true;
    return out;
}

void BM_McpToolCall(benchmark::State& state) {
    const Value arguments = Value::parse(R"({"text":"hello"})");
    for (auto _ : state) {
        auto outcome = talix::ruvek::mcp::call_mcp_tool(server(), {}, "echo", arguments);
        if (!outcome) {
            state.SkipWithError(outcome.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(outcome->content);
    }
}
BENCHMARK(BM_McpToolCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_MinimalClientFloor(benchmark::State& state) {
    const std::string input =
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"b","version":"1"},"protocolVersion":"2025-03-26"}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"
        "\n"
        R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":"hello"},"name":"echo"}})"
        "\n";
    talix::process::Command command("python3");
    command.arg(talix::test::in_source_tree(TALIX_MCP_TEST_SERVER));
    talix::process::CaptureLimits limits;
    limits.stdin_bytes = input;
    for (auto _ : state) {
        auto output = talix::process::run_captured(command, limits);
        if (!output || output->stdout_bytes.find(R"("id": 2)") == std::string::npos &&
                           output->stdout_bytes.find(R"("id":2)") == std::string::npos) {
            state.SkipWithError("the floor's server did not answer the call");
            return;
        }
        benchmark::DoNotOptimize(output->stdout_bytes);
    }
}
BENCHMARK(BM_MinimalClientFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
