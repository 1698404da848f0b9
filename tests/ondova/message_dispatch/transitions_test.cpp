// Every state change of a dispatch from every state, on a real database:
// which states each transition leaves, the detail it writes and whether it
// stamps the time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "dispatch_fixture.h"
#include "ondova/message_dispatch/dispatch.h"

namespace talix::ondova::message_dispatch {
namespace transitions_test {

using testing::DispatchFixture;

constexpr const char* STATES[] = {"pending", "assigned", "accepted", "completed", "failed", "blocked"};
constexpr std::string_view OLD_TIME = "2000-01-01T00:00:00Z";

struct Transition {
    const char* name;
    // Runs the change on the row "request.t"; rows changed.
    std::function<Result<std::uint64_t>(DispatchFixture&, storage::Connection&,
                                        const accounts::authority::ActiveAccountAuthority&)>
        run;
    // The from-states it changes, and the state each ends in ("" keeps it).
    std::vector<std::pair<std::string, std::string>> moves;
    std::string detail;  // written whenever the row changes ("-": kept)
    bool stamps_time;
    // Set up the row with this owner and runtime.
    std::optional<std::string> owner{};
    std::optional<std::string> runtime{};
};

Result<std::uint64_t> guarded(storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
                              DispatchUpdate update) {
    update.request_id = "request.t";
    return update_dispatch_under_authority(db, authority, update);
}

DispatchUpdate of(DispatchTransition transition) {
    DispatchUpdate update;
    update.transition = transition;
    update.device_id = "device.phone";
    update.session_id = "session.s";
    update.runtime_id = "runtime.velmarr.claude-code";
    update.model_id = "claude-fable-5";
    update.provider_error = "Velmarr could not reach the configured AI provider. Check Settings and try again.";
    update.reported_state = "completed";
    return update;
}

const std::vector<std::pair<std::string, std::string>> ANY_TO_BLOCKED = {
    {"pending", "blocked"}, {"assigned", "blocked"}, {"accepted", "blocked"},
    {"completed", "blocked"}, {"failed", "blocked"}, {"blocked", "blocked"}};
const std::vector<std::pair<std::string, std::string>> ANY_KEPT = {{"pending", ""},   {"assigned", ""},
                                                                   {"accepted", ""},  {"completed", ""},
                                                                   {"failed", ""},    {"blocked", ""}};

class TransitionsTest : public DispatchFixture {};

TEST_F(TransitionsTest, EachTransitionFromEachState) {
    seed_conversation("velmarr");
    const auto item = user_message("key.t");
    const std::string event_id = item.event.event_id;
    const identity::OndovaInstallationIdentity installation = m_signing->identity;
    const auto simple = [](DispatchTransition t) {
        return [t](DispatchFixture&, storage::Connection& db, const accounts::authority::ActiveAccountAuthority& a) {
            return guarded(db, a, of(t));
        };
    };
    const std::vector<Transition> transitions = {
        {"2 desktop attachments", simple(DispatchTransition::block_desktop_attachments), ANY_TO_BLOCKED,
         std::string(DETAIL_DESKTOP_ATTACHMENTS), false},
        {"3 interrupted provider", simple(DispatchTransition::fail_interrupted_provider), {{"accepted", "failed"}},
         std::string(DETAIL_PROVIDER_INTERRUPTED), true, std::nullopt, "provider"},
        {"3 not on a provider run", simple(DispatchTransition::fail_interrupted_provider), {}, "-", false},
        {"4 no selection", simple(DispatchTransition::block_no_selection), ANY_TO_BLOCKED,
         std::string(DETAIL_NO_SELECTION), false},
        {"5 no session", simple(DispatchTransition::block_no_session), ANY_TO_BLOCKED, std::string(DETAIL_NO_SESSION),
         false},
        {"6 assigned here", simple(DispatchTransition::assign_to_desktop), {{"pending", "assigned"}},
         std::string(DETAIL_WAITING_FOR_VELMARR), true},
        {"7 plan refused", simple(DispatchTransition::note_plan_refused), ANY_KEPT, std::string(DETAIL_PLAN_REFUSED),
         false},
        {"8 seat recorded", simple(DispatchTransition::record_seat), ANY_KEPT, "-", false},
        {"9 submission refused", simple(DispatchTransition::note_submit_refused), ANY_KEPT,
         std::string(DETAIL_SUBMIT_REFUSED), false},
        {"10 accepted here", simple(DispatchTransition::accept_on_desktop), {{"assigned", "accepted"}},
         std::string(DETAIL_VELMARR_ACCEPTED), true},
        {"11 provider claim",
         [installation](DispatchFixture&, storage::Connection& db,
                        const accounts::authority::ActiveAccountAuthority& a) -> Result<std::uint64_t> {
             const bool took = TRY(claim_provider_dispatch(db, a, installation, "request.t", "conversation.phone",
                                                           velmarr::VelmarrExecutionSelection{"provider", "gpt-5.4"}));
             return took ? 1u : 0u;
         },
         {{"pending", "accepted"}, {"assigned", "accepted"}}, std::string(DETAIL_CONTACTING_PROVIDER), true},
        {"12 replied", simple(DispatchTransition::complete_reply), {{"assigned", "completed"}, {"accepted", "completed"}},
         std::string(DETAIL_VELMARR_REPLIED), true},
        {"13 turn failed", simple(DispatchTransition::fail_turn), {{"assigned", "failed"}, {"accepted", "failed"}},
         std::string(DETAIL_VELMARR_FAILED), true},
        {"14 provider error", simple(DispatchTransition::note_provider_error), {{"failed", ""}},
         "Velmarr could not reach the configured AI provider. Check Settings and try again.", false},
        {"15 phone attachments", simple(DispatchTransition::block_phone_attachments), {{"pending", "blocked"}},
         std::string(DETAIL_PHONE_ATTACHMENTS), true},
        {"16 handed to the phone", simple(DispatchTransition::hand_to_phone),
         {{"pending", "assigned"}, {"assigned", ""}, {"accepted", ""}}, "-", true},
        {"17 the holder reports", simple(DispatchTransition::phone_receipt),
         {{"assigned", "completed"}, {"accepted", "completed"}}, "Ondova reported completed", true, "device.phone"},
        {"17 another phone reports", simple(DispatchTransition::phone_receipt), {}, "-", false, "device.other"},
        {"18 retried",
         [event_id](DispatchFixture&, storage::Connection& db, const accounts::authority::ActiveAccountAuthority& a) {
             return retry_blocked_dispatch(db, a.owner_account_ref, event_id);
         },
         {{"blocked", "pending"}}, std::string(DETAIL_RETRYING), true},
        {"18 retried to its owner",
         [event_id](DispatchFixture&, storage::Connection& db, const accounts::authority::ActiveAccountAuthority& a) {
             return retry_blocked_dispatch(db, a.owner_account_ref, event_id);
         },
         {{"blocked", "assigned"}}, std::string(DETAIL_RETRYING), true, "device.phone"},
    };
    for (const Transition& t : transitions) {
        for (const char* from : STATES) {
            SCOPED_TRACE(std::string(t.name) + " from " + from);
            ASSERT_TRUE(db().execute(
                "UPDATE ondova_message_dispatch SET request_id = 'request.t', state = ?1, detail = 'before', "
                "updated_at = ?2, owner_device_id = ?3, session_id = NULL, runtime_id = ?4, model_id = NULL",
                std::string(from), OLD_TIME, t.owner, t.runtime));
            auto changed = t.run(*this, db(), authority());
            ASSERT_TRUE(changed) << changed.error();
            const auto move = std::find_if(t.moves.begin(), t.moves.end(), [&](const auto& m) { return m.first == from; });
            const bool moves = move != t.moves.end();
            EXPECT_EQ(*changed, moves ? 1u : 0u);
            const std::string state = moves && !move->second.empty() ? move->second : from;
            const std::string detail = moves && t.detail != "-" ? t.detail : "before";
            const std::string time = moves && t.stamps_time ? "new" : std::string(OLD_TIME);
            EXPECT_EQ(text("SELECT state || '|' || detail || '|' || CASE WHEN updated_at = '" + std::string(OLD_TIME) +
                           "' THEN updated_at ELSE 'new' END FROM ondova_message_dispatch"),
                      state + "|" + detail + "|" + time);
        }
    }
}

}  // namespace transitions_test
}  // namespace talix::ondova::message_dispatch
