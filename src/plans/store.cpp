#include "plans/store.h"

#include <chrono>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "storage/sqlite.h"

namespace talix::plans {
namespace {

constexpr std::string_view PLAN_STATUSES[] = {"draft", "ready", "picked_up", "executed"};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hyphenated_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
    }
    return true;
}

bool is_bare_uuid(std::string_view text) { return text.size() == 32 && std::ranges::all_of(text, is_hex_digit); }

Result<Plan> stored_plan_of(std::string_view json_text) {
    auto plan = read_plan_text(json_text);
    if (!plan) return fail("Saved plan is invalid: " + plan.error());
    return std::move(*plan);
}

// The stored plan's creation time, pick-up fields and picked-up status
// folded into the plan being saved.
void merge_with_stored(Plan& plan, const std::optional<Plan>& stored, std::int64_t now) {
    if (!stored) {
        if (plan.created_at <= 0) plan.created_at = now;
        plan.updated_at = now;
        return;
    }
    plan.created_at = stored->created_at;
    plan.updated_at = now;
    if (!plan.picked_up_by) plan.picked_up_by = stored->picked_up_by;
    if (!plan.picked_up_at) plan.picked_up_at = stored->picked_up_at;
    if (stored->status == "picked_up" && plan.status != "executed") plan.status = "picked_up";
}

Result<void> check_plan(const Plan& plan) {
    if (!is_plan_id(plan.id)) return fail(std::string(PLAN_ID_INVALID));
    const std::size_t title_chars = unicode::scalar_count(plan.title);
    if (title_chars == 0 || title_chars > MAX_PLAN_TITLE_CHARS) return fail(std::string(PLAN_TITLE_INVALID));
    if (plan.body.empty()) return fail(std::string(PLAN_BODY_EMPTY));
    if (plan.source_kind != PLAN_SOURCE_VELMARR) return fail(std::string(PLAN_SOURCE_UNSUPPORTED));
    if (std::ranges::find(PLAN_STATUSES, plan.status) == std::end(PLAN_STATUSES))
        return fail(std::string(PLAN_STATUS_UNSUPPORTED));
    return {};
}

}  // namespace

bool is_plan_id(std::string_view id) {
    std::string_view text = unicode::trim_whitespace(id);
    if (is_bare_uuid(text) || is_hyphenated_uuid(text)) return true;
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_hyphenated_uuid(text.substr(1, 36));
    if (text.starts_with("urn:uuid:")) return is_hyphenated_uuid(text.substr(9));
    return false;
}

std::int64_t plan_clock_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return static_cast<std::int64_t>(seconds.count()) * 1000 + static_cast<std::int64_t>(nanos.count()) / 1'000'000;
}

Result<void> ensure_plans_table(storage::Connection& db) {
    auto made = db.exec(
        "CREATE TABLE IF NOT EXISTS plans (owner_account_ref TEXT NOT NULL, id TEXT NOT NULL, "
        "plan_json TEXT NOT NULL, updated_at INTEGER NOT NULL, PRIMARY KEY (owner_account_ref, id))");
    if (!made) return fail("Unable to initialize Plans storage: " + made.error());
    return {};
}

Result<std::vector<Plan>> list_for(storage::Connection& db, std::string_view owner) {
    if (auto valid = accounts::ref::validate_account_ref(owner); !valid) return fail("Unable to list plans: " + valid.error());
    TRY(ensure_plans_table(db));
    auto statement = db.prepare("SELECT plan_json FROM plans WHERE owner_account_ref=?1 ORDER BY updated_at DESC");
    if (!statement) return fail("Unable to list plans: " + statement.error());
    if (auto bound = statement->bind(1, owner); !bound) return fail("Unable to list plans: " + bound.error());
    std::vector<Plan> plans;
    for (;;) {
        auto step = statement->step();
        if (!step) {
            if (plans.empty()) return fail("Unable to list plans: " + step.error());
            return fail(std::move(step).error());
        }
        if (*step == storage::Step::Done) break;
        plans.push_back(TRY(stored_plan_of(statement->column_view(0))));
    }
    return plans;
}

Result<std::optional<Plan>> get_for(storage::Connection& db, std::string_view owner, std::string_view id) {
    TRY(ensure_plans_table(db));
    auto text = db.query_one_cached("SELECT plan_json FROM plans WHERE owner_account_ref=?1 AND id=?2",
                                    [](const storage::Statement& row) { return row.column_text(0); }, owner, id);
    if (!text) return fail("Unable to read plan: " + text.error());
    if (!*text) return std::optional<Plan>{};
    return std::optional<Plan>(TRY(stored_plan_of(**text)));
}

Result<Plan> save_for(storage::Connection& db, std::string_view owner, Plan plan) {
    return save_for_at(db, owner, std::move(plan), plan_clock_now());
}

Result<Plan> save_for_at(storage::Connection& db, std::string_view owner, Plan plan, std::int64_t now) {
    if (auto valid = accounts::ref::validate_account_ref(owner); !valid) return fail("Unable to save plan: " + valid.error());
    TRY(ensure_plans_table(db));
    const std::optional<Plan> stored = TRY(get_for(db, owner, plan.id));
    plan.title = std::string(unicode::trim_whitespace(plan.title));
    plan.body = std::string(unicode::trim_whitespace(plan.body));
    merge_with_stored(plan, stored, now);
    TRY(check_plan(plan));
    auto text = plan_json(plan);
    if (!text) return fail("Unable to encode plan: " + text.error());
    auto saved = db.execute_cached(
        "INSERT INTO plans (owner_account_ref,id,plan_json,updated_at) VALUES (?1,?2,?3,?4) "
        "ON CONFLICT(owner_account_ref,id) DO UPDATE SET plan_json=excluded.plan_json, updated_at=excluded.updated_at",
        owner, plan.id, *text, plan.updated_at);
    if (!saved) return fail("Unable to save plan: " + saved.error());
    return plan;
}

}  // namespace talix::plans
