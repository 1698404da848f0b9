#include "reflex/gates.h"

#include <algorithm>
#include <cmath>

#include "reflex/client.h"
#include "ruvek/provider/redact.h"

namespace talix::reflex {
namespace {

// Every text inside a value, screened for credentials: vault notes and what
// the user said go to an outside service and into the log.
json::Value redacted(json::Value value) {
    if (value.is_string()) return ruvek::provider::redact_sensitive(value.get<std::string>());
    if (value.is_array() || value.is_object())
        for (auto& member : value) member = redacted(std::move(member));
    return value;
}

std::optional<double> number_at(const json::Value& answers, const char* pointer) {
    const auto ptr = json::Value::json_pointer(pointer);
    if (!answers.is_object() || !answers.contains(ptr)) return std::nullopt;
    const auto& v = answers.at(ptr);
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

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

Decision reflex_route(std::string_view task, const json::Value& lanes, const json::Value& usage,
                      const std::optional<std::string>& old_lane) {
    if (usage.is_null()) return Decision{"skip_no_usage", std::nullopt, std::nullopt, {}};
    if (!lanes.is_object() || lanes.empty()) return Decision{"skip_no_lanes", std::nullopt, std::nullopt, {}};
    json::Value state = json::Value::object();
    state["task"] = std::string(task);
    state["usage"] = usage;
    json::Value questions = json::Value::object();
    questions["lane"] =
        choice("Which available runtime/model/effort lane should handle the task given usage and capability?", lanes);
    std::optional<Call> call;
    if (old_lane) {
        call = ask_shadow(state, questions, "route_shadow", *old_lane, [&](const Call& c) {
            const auto ptr = json::Value::json_pointer("/lane/choice");
            std::string lane = *old_lane;
            if (c.answers.is_object() && c.answers.contains(ptr) && c.answers.at(ptr).is_string())
                lane = c.answers.at(ptr).get<std::string>();
            const auto probs = json::Value::json_pointer("/lane/probabilities");
            if (c.answers.contains(probs) && c.answers.at(probs).is_object()) {
                const auto& table = c.answers.at(probs);
                const auto it = table.find(lane);
                if (it != table.end() && it->is_number() && it->get<double>() >= LANE_ACT) return lane;
            }
            return *old_lane;
        });
    } else {
        call = ask(state, questions, "route_shadow");
    }
    std::optional<double> best;
    if (call) {
        const auto probs = json::Value::json_pointer("/lane/probabilities");
        if (call->answers.is_object() && call->answers.contains(probs) && call->answers.at(probs).is_object())
            for (const auto& p : call->answers.at(probs))
                if (p.is_number() && (!best || p.get<double>() > *best)) best = p.get<double>();
    }
    const char* outcome = !best ? "old_rule" : *best >= LANE_ACT ? "suggest" : *best >= LANE_CLARIFY ? "clarify" : "old_rule";
    return Decision{std::string("shadow_") + outcome, std::move(call), std::nullopt, {}};
}

Decision reflex_vault_has_it(std::string_view question, const json::Value& candidates,
                             const std::optional<std::string>& old_verdict) {
    if (!candidates.is_array() || candidates.empty()) return Decision{"old_rule", std::nullopt, std::nullopt, {}};
    const std::size_t n = std::min(candidates.size(), MAX_VAULT_CANDIDATES);
    json::Value offered = json::Value::array();
    for (std::size_t i = 0; i < n; ++i) offered.push_back(redacted(candidates[i]));
    json::Value state = json::Value::object();
    state["question"] = ruvek::provider::redact_sensitive(question);
    state["candidates"] = std::move(offered);
    json::Value questions = json::Value::object();
    questions["has"] = noul(
        "Does at least one candidate directly state the specific fact, decision, or plan that answers the question? "
        "Related topic alone is false.",
        "Direct answer present", "Only related or absent");
    questions["names"] = noul("Is this a request to open a named note rather than ask a factual question?",
                              "Open named note", "Fact question");
    json::Value extent = json::Value::object();
    extent["type"] = "score";
    extent["instructions"] = "How much of the candidate list would a correct answer draw on?";
    extent["criteria"] = json::Value(std::vector<std::string>(EXTENT_LEVELS.begin(), EXTENT_LEVELS.end()));
    questions["extent"] = std::move(extent);
    for (std::size_t i = 0; i < n; ++i)
        questions["note_" + std::to_string(i)] = noul("Would a correct answer draw on candidate " + std::to_string(i) + "?",
                                                      "Relevant evidence", "Not needed");
    auto candidate = [](const Call& c) {
        const auto names = noul_probability(c, "names");
        if (names && *names >= NAMED_OPEN) return std::string("named");
        const auto has = noul_probability(c, "has");
        if (!has) return std::string("unsure");
        return std::string(*has >= FOUND ? "found" : *has < ABSENT ? "absent" : "unsure");
    };
    auto call = old_verdict ? ask_shadow(state, questions, "vault_shadow", *old_verdict, candidate)
                            : ask(state, questions, "vault_shadow");
    const auto names = call ? noul_probability(*call, "names") : std::nullopt;
    const auto has = call ? noul_probability(*call, "has") : std::nullopt;
    if (!names || !has) return Decision{"shadow_old_rule", std::move(call), std::nullopt, {}};
    if (*names >= NAMED_OPEN) return Decision{"shadow_named", std::move(call), std::nullopt, {0}};
    if (*has < FOUND) return Decision{*has < ABSENT ? "shadow_absent" : "shadow_unsure", std::move(call), std::nullopt, {}};
    std::size_t k = 0;
    if (const auto score = number_at(call->answers, "/extent/score")) {
        const double level = std::max(0.0, std::round(*score));  // halves away from zero
        k = level < 1 ? 0 : level < 2 ? 1 : level < 3 ? 3 : level < 4 ? n - n / 2 : n;
    }
    std::vector<std::uint64_t> kept;
    for (std::size_t i = 0; i < n && kept.size() < k; ++i) {
        const auto p = noul_probability(*call, "note_" + std::to_string(i));
        if (p && *p >= NOTE_KEEP) kept.push_back(i);
    }
    return Decision{"shadow_found", std::move(call), std::nullopt, std::move(kept)};
}

}  // namespace talix::reflex
