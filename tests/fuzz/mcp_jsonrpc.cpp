// Fuzzes the MCP client's readers of server output: the stdout line splitter
// (the same lines and the same stop whether bytes come whole or in pieces;
// every line bounded, valid UTF-8, without a line feed), the reply unpacking
// of each line, the HTTP body reader (JSON or event stream) and the tool-list
// rule (accepted tools stay within their bounds).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "ruvek/mcp/jsonrpc.h"
#include "ruvek/mcp/tools.h"

namespace {

using namespace talix::ruvek::mcp;

struct Split {
    std::vector<std::string> lines;
    LineSplitter::Stop stop;
};

Split split(std::string_view bytes, std::size_t step) {
    LineSplitter splitter;
    Split out;
    for (std::size_t at = 0; at < bytes.size(); at += step) splitter.feed(bytes.substr(at, step), out.lines);
    out.stop = splitter.finish(out.lines);
    return out;
}

void check_reply(const talix::json::Value& message) {
    (void)reply_id_matches(message, 1);
    const auto result = jsonrpc_result(message);
    if (!result)
        talix::fuzz::check(result.error().starts_with("MCP server error ") ||
                               result.error() == "MCP JSON-RPC response omitted result",
                           "an unexpected reply sentence");
    const auto tools = message.is_object() && message.contains("tools") ? parse_tool_list(message["tools"])
                                                                        : talix::Result<std::vector<McpDiscoveredTool>>();
    if (!tools) return;
    for (const McpDiscoveredTool& tool : *tools) {
        const std::size_t name_length = talix::unicode::scalar_count(tool.name);
        talix::fuzz::check(name_length >= 1 && name_length <= MCP_TOOL_NAME_MAX, "a tool name out of bounds");
        talix::fuzz::check(talix::unicode::scalar_count(tool.description) <= MCP_TOOL_DESCRIPTION_MAX,
                           "a description out of bounds");
        const auto schema = talix::json::write_compact(tool.input_schema);
        talix::fuzz::check(schema && schema->size() <= MCP_TOOL_SCHEMA_MAX && tool.input_schema.is_object(),
                           "a schema out of bounds");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 64 * 1024) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const Split whole = split(bytes, size);
    const Split pieces = split(bytes, 1 + data[0] % 13);
    talix::fuzz::check(whole.stop == pieces.stop, "whole and piecewise splitting stop differently");
    talix::fuzz::check(whole.lines == pieces.lines, "whole and piecewise splitting give different lines");
    for (const std::string& line : whole.lines) {
        talix::fuzz::check(line.size() <= MCP_MESSAGE_CAP, "a line past the cap");
        talix::fuzz::check(line.find('\n') == std::string::npos, "a line feed inside a line");
        talix::fuzz::check(talix::unicode::is_valid_utf8(line), "a line that is not UTF-8");
        if (auto message = parse_message(line)) check_reply(*message);
    }

    const auto reply = http_reply_message(bytes);
    if (reply) {
        check_reply(*reply);
    } else {
        talix::fuzz::check(reply.error() == "HTTP MCP server returned malformed JSON or SSE data",
                           "an unexpected body sentence");
    }
    return 0;
}
