// Memory records as Obsidian-style markdown: a YAML front matter carrying
// every ledger field (each text a JSON string literal, structured fields as
// JSON), a heading and the body, an asset block for asset records and a
// footer of wiki links and tags. Only standard records are rendered. Pure:
// the same record always gives the same bytes; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "memory/types/record.h"

namespace talix::memory::obsidian {

// The whole document, or the refusal of a restricted or sensitive record.
[[nodiscard]] Result<std::string> render_obsidian_markdown(const types::MemoryRecord& record);

// One front-matter line "<key>: <JSON string literal>".
[[nodiscard]] Result<void> scalar(std::string& out, std::string_view key, std::string_view value);
// As scalar, or "<key>: null".
[[nodiscard]] Result<void> optional_scalar(std::string& out, std::string_view key,
                                           const std::optional<std::string>& value);
// "<key>: []", or "<key>:" and one "  - <literal>" line per item.
[[nodiscard]] Result<void> scalar_list(std::string& out, std::string_view key, const std::vector<std::string>& values);

void append_asset_block(std::string& out, const types::MemoryRecord& record);
void append_obsidian_footer(std::string& out, const types::MemoryRecord& record);

}  // namespace talix::memory::obsidian
