// The commands of the reflex settings screen: the diagnostics, the call log,
// the Pel key, the gate configuration and the settings test, answering with
// the records' JSON forms. They read the keyring, and the test calls the
// remote service, so all of them run on the serial command worker.
#pragma once

#include <cstdint>
#include <string>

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

dispatcher::CommandTable command_table();

}  // namespace talix::reflex
