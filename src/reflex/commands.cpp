#include "reflex/commands.h"

#include "reflex/client.h"
#include "reflex/gates.h"
#include "reflex/reflex.h"

namespace talix::reflex {

namespace {

json::Ordered diag_value(const Diag& diag) { return json::Ordered::parse(diag_json(diag)); }

json::Ordered decision_value(const Decision& decision) { return json::Ordered::parse(decision_json(decision)); }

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

Result<json::Ordered> judge_reply(std::string question, std::string answer, std::vector<std::string> receipts) {
    return decision_value(reflex_judge(question, answer, receipts));
}

Result<json::Ordered> stakes_reply(std::string action, std::optional<bool> old_confirm) {
    return decision_value(reflex_stakes(action, old_confirm));
}

Result<json::Ordered> prepass_reply(std::string utterance, bool filming_mode) {
    return decision_value(reflex_prepass(utterance, filming_mode));
}

Result<json::Ordered> route_reply(std::string task, json::Value lanes, std::optional<json::Value> usage,
                                  std::optional<std::string> old_lane) {
    return decision_value(reflex_route(task, lanes, usage.value_or(json::Value(nullptr)), old_lane));
}

Result<json::Ordered> vault_has_it_reply(std::string question, json::Value candidates,
                                         std::optional<std::string> old_verdict) {
    return decision_value(reflex_vault_has_it(question, candidates, old_verdict));
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    namespace lanes = dispatcher::lanes;
    using dispatcher::optional_arg;
    // The key and settings writes and the calls (each appends to the call
    // log) keep their order in the reflex lane; the reads go to the pool.
    return {
        command<&diag_reply>("reflex_config", on_blocking_pool),
        command<&diag_reply>("reflex_diag", on_blocking_pool),
        command<&log_reply>("reflex_log", on_blocking_pool, arg<std::uint64_t>("n")),
        command<&set_key_reply>("reflex_set_key", on_lane(lanes::REFLEX), arg<std::string>("apiKey")),
        command<&clear_key_reply>("reflex_clear_key", on_lane(lanes::REFLEX)),
        command<&save_config_reply>("reflex_save_config", on_lane(lanes::REFLEX), arg<bool>("enabled"),
                                    arg<std::string>("model"), arg<bool>("filmingMode")),
        command<&test_reply>("reflex_test", on_lane(lanes::REFLEX)),
        command<&judge_reply>("reflex_judge", on_lane(lanes::REFLEX), arg<std::string>("question"),
                              arg<std::string>("answer"), arg<std::vector<std::string>>("receipts")),
        command<&stakes_reply>("reflex_stakes", on_lane(lanes::REFLEX), arg<std::string>("action"),
                               optional_arg<bool>("oldConfirm")),
        command<&prepass_reply>("reflex_prepass", on_lane(lanes::REFLEX), arg<std::string>("utterance"),
                                arg<bool>("filmingMode")),
        command<&route_reply>("reflex_route", on_lane(lanes::REFLEX), arg<std::string>("task"), arg<json::Value>("lanes"),
                              optional_arg<json::Value>("usage"), optional_arg<std::string>("oldLane")),
        command<&vault_has_it_reply>("reflex_vault_has_it", on_lane(lanes::REFLEX), arg<std::string>("question"),
                                     arg<json::Value>("candidates"), optional_arg<std::string>("oldVerdict")),
    };
}

}  // namespace talix::reflex
