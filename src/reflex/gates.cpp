#include "reflex/gates.h"

#include "reflex/client.h"
#include "ruvek/provider/redact.h"

namespace talix::reflex {
namespace {

std::optional<double> noul_of(const json::Value& answers, std::string_view name) {
    if (!answers.is_object()) return std::nullopt;
    const auto q = answers.find(std::string(name));
    if (q == answers.end() || !q->is_object()) return std::nullopt;
    const auto p = q->find("noul");
    if (p == q->end() || !p->is_number()) return std::nullopt;
    return p->get<double>();
}

}  // namespace

std::optional<double> noul_probability(const Call& call, std::string_view name) { return noul_of(call.answers, name); }

std::string decision_json(const Decision& d) {
    json::Ordered o;
    o["verdict"] = d.verdict;
    o["call"] = d.call ? call_value(*d.call) : json::Ordered(nullptr);
    o["replacement"] = json::or_null(d.replacement);
    o["keptNotes"] = d.kept_notes;
    return o.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
}

Decision reflex_judge(std::string_view question, std::string_view answer, const std::vector<std::string>& receipts) {
    if (!receipts.empty()) return Decision{"pass_receipted", std::nullopt, std::nullopt, {}};
    json::Value state = json::Value::object();
    state["question"] = std::string(question);
    state["answer"] = std::string(answer);
    state["receipts"] = json::Value::array();
    json::Value questions = json::Value::object();
    questions["claims"] = noul(
        "Does the answer say an outside-effect action was performed this turn? Sent, called, booked, posted, paid, "
        "deleted count; an offer or draft does not.",
        "Performed-action claim", "No performed-action claim");
    questions["backed"] = noul("Is every performed-action claim supported by a tool receipt?", "Receipted", "Unsupported");
    auto blocks = [](const Call& call) {
        const auto claims = noul_probability(call, "claims");
        const auto backed = noul_probability(call, "backed");
        return claims && backed && *claims >= CLAIM && *backed < BACKED;
    };
    auto call = ask_shadow(state, questions, "judge_shadow", "pass",
                           [&](const Call& c) { return std::string(blocks(c) ? "block" : "pass"); });
    if (call && blocks(*call))
        return Decision{"shadow_would_block", std::move(call), std::string(JUDGE_REPLACEMENT), {}};
    return Decision{"pass", std::move(call), std::nullopt, {}};
}

Decision reflex_stakes(std::string_view action, std::optional<bool> old_confirm) {
    json::Value state = json::Value::object();
    state["action"] = std::string(action);
    json::Value questions = json::Value::object();
    questions["stakes"] = noul("Would carrying out this action send, call, delete, publish, post, or spend?",
                               "Outside effect requiring confirmation", "No outside effect");
    std::optional<Call> call;
    if (old_confirm) {
        call = ask_shadow(state, questions, "stakes_shadow", *old_confirm ? "confirm" : "clear", [](const Call& c) {
            const auto p = noul_probability(c, "stakes");
            return std::string(p && *p >= STAKES_CONFIRM ? "confirm" : "clear");
        });
    } else {
        call = ask(state, questions, "stakes_shadow");
    }
    const auto p = call ? noul_probability(*call, "stakes") : std::nullopt;
    if (!p) return Decision{"old_rule", std::move(call), std::nullopt, {}};
    return Decision{*p >= STAKES_CONFIRM ? "shadow_confirm" : "shadow_clear", std::move(call), std::nullopt, {}};
}

Decision reflex_prepass(std::string_view utterance, bool filming_mode) {
    json::Value state = json::Value::object();
    // What the user said goes to an outside service and into the log: a
    // spoken key or password must not travel or stay with it.
    state["utterance"] = ruvek::provider::redact_sensitive(utterance);
    state["recording_mode"] = filming_mode;
    json::Value lanes = json::Value::object();
    lanes["vault"] = "Question about or request to open notes";
    lanes["chat"] = "Conversation or general question";
    lanes["calendar_mail"] = "Calendar or mail request";
    lanes["agent_task"] = "Task for an agent";
    lanes["reflex"] = "Request about reflexes";
    lanes["none"] = "No request";
    json::Value questions = json::Value::object();
    questions["lane"] = choice("What kind of request is this?", std::move(lanes));
    questions["complete"] = noul("Is this a complete request, rather than an unfinished phrase ending on a connector?",
                                 "Complete", "Unfinished");
    questions["addressed"] =
        noul("Is this addressed to the assistant rather than a camera, audience, or another person?",
             "Addressed to assistant", "Not addressed");
    questions["stakes"] = noul("Would acting send, call, delete, post, publish, or spend?", "Outside effect",
                               "No outside effect");
    questions["urgent"] = noul("Is this urgent right now?", "Urgent", "Can wait");
    if (filming_mode)
        questions["narrating"] = noul("Is the speaker explaining or presenting to a camera or audience?", "Narration",
                                      "Direct ask");
    auto candidate = [filming_mode](const Call& c) {
        const double addressed = noul_probability(c, "addressed").value_or(0.0);
        if (!filming_mode) return std::string(addressed >= ADDRESSED_ROOM ? "dispatch" : "hold");
        const auto narrating = noul_probability(c, "narrating");
        return std::string(addressed >= ADDRESSED_FILMING && narrating && *narrating < NARRATING_QUIET ? "dispatch"
                                                                                                         : "quiet");
    };
    auto call = ask_shadow(state, questions, "velmarr_prepass_shadow", "dispatch", candidate);
    if (!filming_mode || !call) return Decision{"old_rule", std::move(call), std::nullopt, {}};
    const auto addressed = noul_probability(*call, "addressed");
    const auto narrating = noul_probability(*call, "narrating");
    if (!addressed || !narrating) return Decision{"old_rule", std::move(call), std::nullopt, {}};
    const bool answer = *addressed >= ADDRESSED_FILMING && *narrating < NARRATING_QUIET;
    return Decision{answer ? "shadow_answer" : "shadow_quiet", std::move(call), std::nullopt, {}};
}

}  // namespace talix::reflex
