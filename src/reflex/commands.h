// The commands of the reflex settings screen (the diagnostics, the call log,
// the Pel key, the gate configuration and the settings test) and the five
// gates around an assistant turn, answering with the records' JSON forms.
// They read the keyring, and the test and the gates call the remote service
// (a gate waits up to its time limit), so all of them run on the serial
// command worker. A gate never fails once its arguments are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"

namespace talix::reflex {

// `reflex_config` and `reflex_diag`: the diagnostics.
[[nodiscard]] Result<json::Ordered> diag_reply();
// `reflex_log`: at most min(n, 100) records, newest first.
[[nodiscard]] Result<json::Ordered> log_reply(std::uint64_t n);
[[nodiscard]] Result<json::Ordered> set_key_reply(std::string api_key);
[[nodiscard]] Result<json::Ordered> clear_key_reply();
[[nodiscard]] Result<json::Ordered> save_config_reply(bool enabled, std::string model, bool filming_mode);
// `reflex_test`: the test call's record, or null when nothing was sent.
[[nodiscard]] Result<json::Ordered> test_reply();

// The gates: each answers its decision (verdict, call, replacement, kept
// notes). `usage` absent or null means none.
[[nodiscard]] Result<json::Ordered> judge_reply(std::string question, std::string answer,
                                                std::vector<std::string> receipts);
[[nodiscard]] Result<json::Ordered> stakes_reply(std::string action, std::optional<bool> old_confirm);
[[nodiscard]] Result<json::Ordered> prepass_reply(std::string utterance, bool filming_mode);
[[nodiscard]] Result<json::Ordered> route_reply(std::string task, json::Value lanes, std::optional<json::Value> usage,
                                                std::optional<std::string> old_lane);
[[nodiscard]] Result<json::Ordered> vault_has_it_reply(std::string question, json::Value candidates,
                                                       std::optional<std::string> old_verdict);

dispatcher::CommandTable command_table();

}  // namespace talix::reflex
