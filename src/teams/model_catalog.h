// The Teams model catalog: the models the installed Codex tool offers, asked
// of its JSON-RPC application server ("codex app-server --stdio") page by
// page under one 12-second deadline. The server's output is read by a reader
// thread of its own (8 KiB reads, lines of at most 1,048,576 bytes, one JSON
// value per line) into a channel of 32 values; the probe matches replies to
// its requests by id. Every probe ends by killing the server's whole process
// group and reaping it, so neither a server nor a child it started outlives
// the probe, and the reader then meets the end of its stream.
//
// probe_team_model_catalog blocks up to 12 seconds: call it from a lane or a
// blocking worker, never from the main thread. Any other thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::teams {

struct TeamCatalogModel {
    std::string id;
    std::string label;

    friend bool operator==(const TeamCatalogModel&, const TeamCatalogModel&) = default;
};

struct TeamModelCatalog {
    std::vector<TeamCatalogModel> models;
    std::string checked_at;
    std::string detail;
};

const dispatcher::RecordTable& record_table(const TeamCatalogModel*);
const dispatcher::RecordTable& record_table(const TeamModelCatalog*);
void to_json(json::Ordered& out, const TeamModelCatalog& catalog);

inline constexpr std::chrono::seconds PROBE_DEADLINE{12};
inline constexpr int MAX_MODEL_PAGES = 19;
inline constexpr std::size_t PROBE_READ_BUFFER = 8192;
inline constexpr std::size_t PROBE_MAX_LINE = 1048576;
inline constexpr std::size_t PROBE_CHANNEL_CAPACITY = 32;

inline constexpr std::string_view CATALOG_LISTED =
    "Listed by the installed Codex runtime. Execution and task suitability still need verification.";
inline constexpr std::string_view CATALOG_UNAVAILABLE =
    "Runtime discovery unavailable. Bundled catalog shown; availability is unverified.";

inline constexpr std::string_view CODEX_NOT_INSTALLED = "Codex is not installed.";
inline constexpr std::string_view DISCOVERY_COULD_NOT_START = "Runtime model discovery could not start.";
inline constexpr std::string_view DISCOVERY_TIMED_OUT = "Runtime model discovery timed out.";
inline constexpr std::string_view DISCOVERY_REJECTED =
    "Runtime rejected model discovery; bundled choices remain unverified.";
inline constexpr std::string_view DISCOVERY_NO_RESULT = "Runtime model discovery did not return a result.";
inline constexpr std::string_view DISCOVERY_NO_LIST = "Runtime model discovery returned no model list.";
inline constexpr std::string_view DISCOVERY_PAGE_LIMIT = "Runtime model catalog exceeded the discovery page limit.";

// One page's `data` list: visible entries with a usable id ("model", else
// "id"; 1 to 160 bytes trimmed), the first of each id, labelled by
// "displayName" (1 to 240 bytes trimmed) or the id.
[[nodiscard]] std::vector<TeamCatalogModel> parse_team_model_page(const json::Value& data);

// The installed Codex's models, or one of the sentences above.
[[nodiscard]] Result<std::vector<TeamCatalogModel>> probe_team_model_catalog();

// The command's body: the probe's list (also recorded as the persona's
// discovered Codex models) or an empty list with the unavailable verdict.
[[nodiscard]] TeamModelCatalog team_model_catalog();

// The reader's loop over any byte source: `read` fills up to n bytes and
// returns the count (0 at the end, negative on error); each line that is one
// JSON value goes to `send`, which returns false once nobody receives. Ends at
// the end, on an error, at a line longer than PROBE_MAX_LINE, or when a send
// fails.
void read_probe_lines(const std::function<ssize_t(char*, std::size_t)>& read,
                      const std::function<bool(json::Value)>& send);

// Reader threads of probes that have not ended yet (for tests).
[[nodiscard]] int running_probe_readers();

}  // namespace talix::teams
