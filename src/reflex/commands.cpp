#include "reflex/commands.h"

#include "reflex/client.h"
#include "reflex/reflex.h"

namespace talix::reflex {

namespace {

json::Ordered diag_value(const Diag& diag) { return json::Ordered::parse(diag_json(diag)); }

}  // namespace

Result<json::Ordered> diag_reply() { return diag_value(TRY(reflex_diag())); }

Result<json::Ordered> log_reply(std::uint64_t n) {
    json::Ordered out = json::Ordered::array();
    for (const auto& call : TRY(reflex_log(n))) out.push_back(call_value(call));
    return out;
}

Result<json::Ordered> set_key_reply(std::string api_key) { return diag_value(TRY(reflex_set_key(api_key))); }

Result<json::Ordered> clear_key_reply() { return diag_value(TRY(reflex_clear_key())); }

Result<json::Ordered> save_config_reply(bool enabled, std::string model, bool filming_mode) {
    return diag_value(TRY(reflex_save_config(enabled, model, filming_mode)));
}

Result<json::Ordered> test_reply() {
    const auto call = TRY(reflex_test());
    return call ? call_value(*call) : json::Ordered(nullptr);
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_serial_worker;
    return {
        command<&diag_reply>("reflex_config", on_serial_worker),
        command<&diag_reply>("reflex_diag", on_serial_worker),
        command<&log_reply>("reflex_log", on_serial_worker, arg<std::uint64_t>("n")),
        command<&set_key_reply>("reflex_set_key", on_serial_worker, arg<std::string>("apiKey")),
        command<&clear_key_reply>("reflex_clear_key", on_serial_worker),
        command<&save_config_reply>("reflex_save_config", on_serial_worker, arg<bool>("enabled"),
                                    arg<std::string>("model"), arg<bool>("filmingMode")),
        command<&test_reply>("reflex_test", on_serial_worker),
    };
}

}  // namespace talix::reflex
