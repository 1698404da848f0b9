// How the node memory of an imported payload becomes stored records: the
// node-memory entry (summary, events, nodes, edges) and the free-form
// message, project and receipt records, with their derived ids, defaults,
// trimming and redaction. The conversions refuse nothing and touch no
// database; `now` is the import's one timestamp. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "ondova/sync/payload.h"
#include "ondova/sync/records.h"

namespace talix::ondova::ledger {

[[nodiscard]] identity::OndovaTalixNodeMemory ondova_memory_from_input(const identity::OndovaTalixNodeMemoryInput& input,
                                                                       std::string_view now);
[[nodiscard]] identity::OndovaTalixNodeEvent ondova_event_from_input(const identity::OndovaTalixNodeEventInput& entry,
                                                                     std::string_view now);
[[nodiscard]] identity::OndovaTalixNodeNode ondova_node_from_input(const identity::OndovaTalixNodeNodeInput& entry,
                                                                   std::string_view now);
[[nodiscard]] identity::OndovaTalixNodeEdge ondova_edge_from_input(const identity::OndovaTalixNodeEdgeInput& entry,
                                                                   std::string_view now);
// kind is "message" or "receipt"; index counts from 0.
[[nodiscard]] identity::OndovaTalixNodeEvent ondova_event_from_generic_record(const json::Value& record,
                                                                              std::string_view kind, std::size_t index,
                                                                              std::string_view now);
// A node of kind "project"; number counts from 1.
[[nodiscard]] identity::OndovaTalixNodeNode ondova_node_from_generic_record(const json::Value& record,
                                                                            std::size_t number, std::string_view now);

// Trimmed of Unicode white space; none when nothing remains.
[[nodiscard]] std::optional<std::string> given_text(const std::optional<std::string>& text);

// 32 lower-case hex digits of a fresh version-4 UUID, for ids the payload
// left out.
[[nodiscard]] std::string random_hex();

}  // namespace talix::ondova::ledger
