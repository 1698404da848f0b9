#include "local_control/request/request.h"

#include <array>
#include <utility>

#include "account_transfer/consent/consent.h"
#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "runtime_agents/names.h"

namespace talix::local_control {

bool no_extra_fields_but_session(const Request& r);

namespace {

namespace consent = account_transfer::consent;
namespace transfer_requests = account_transfer::requests;

Error refuse(std::string_view sentence) { return fail(std::string(sentence)); }

bool is_control(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

bool has_control(std::string_view text) {
    bool found = false;
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) { found = found || is_control(c); });
    return found;
}

// A member that must be a string; null counts as absent.
Result<std::optional<std::string>> read_text(const json::Value& value) {
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return refuse(INVALID_REQUEST);
    return std::optional<std::string>(value.get<std::string>());
}

Result<std::optional<SecretString>> read_secret(json::Value& value) {
    if (value.is_null()) return std::optional<SecretString>();
    if (!value.is_string()) return refuse(INVALID_REQUEST);
    auto& text = value.get_ref<std::string&>();
    return std::optional<SecretString>(SecretString(std::move(text)));
}

Result<TransferFields> read_transfer(json::Value& value) {
    if (!value.is_object()) return refuse(INVALID_REQUEST);
    TransferFields out;
    for (auto& [key, member] : value.items()) {
        if (key == "source_login") out.source_login = TRY(read_text(member));
        else if (key == "source_name") out.source_name = TRY(read_text(member));
        else if (key == "destination_email") out.destination_email = TRY(read_text(member));
        else if (key == "transfer_id") out.transfer_id = TRY(read_text(member));
        else if (key == "snapshot_id") out.snapshot_id = TRY(read_text(member));
        else if (key == "password") out.password = TRY(read_secret(member));
        else if (key == "remote") {
            if (member.is_boolean()) out.remote = member.get<bool>();
            else if (!member.is_null()) return refuse(INVALID_REQUEST);
        } else {
            return refuse(INVALID_REQUEST);
        }
    }
    return out;
}

// Wipes every string held anywhere in `value`; a refused request may carry
// a password or a key in a member never read.
void wipe_strings(json::Value& value) {
    if (value.is_string()) {
        secure_wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& member : value) wipe_strings(member);
    }
}

Result<Request> read_request(json::Value& value) {
    if (!value.is_object()) return refuse(INVALID_REQUEST);
    Request out;
    bool has_version = false;
    bool has_action = false;
    for (auto& [key, member] : value.items()) {
        if (key == "version") {
            if (!member.is_number_unsigned() || member.get<std::uint64_t>() > 255) return refuse(INVALID_REQUEST);
            out.version = static_cast<std::uint8_t>(member.get<std::uint64_t>());
            has_version = true;
        } else if (key == "action") {
            if (!member.is_string()) return refuse(INVALID_REQUEST);
            out.action = member.get<std::string>();
            has_action = true;
        } else if (key == "runtimes") {
            if (member.is_null()) continue;
            if (!member.is_array()) return refuse(INVALID_REQUEST);
            for (const auto& entry : member) {
                if (!entry.is_string()) return refuse(INVALID_REQUEST);
                out.runtimes.push_back(entry.get<std::string>());
            }
        } else if (key == "runtime") out.runtime = TRY(read_text(member));
        else if (key == "model") out.model = TRY(read_text(member));
        else if (key == "from") out.from = TRY(read_text(member));
        else if (key == "to") out.to = TRY(read_text(member));
        else if (key == "api_key") out.api_key = TRY(read_secret(member));
        else if (key == "name") out.name = TRY(read_text(member));
        else if (key == "cwd") out.cwd = TRY(read_text(member));
        else if (key == "agent_id") out.agent_id = TRY(read_text(member));
        else if (key == "item_id") out.item_id = TRY(read_text(member));
        else if (key == "transfer") {
            if (!member.is_null()) out.transfer = TRY(read_transfer(member));
        } else if (key == "session") {
            if (!member.is_null()) out.session = std::move(member);
        } else {
            return refuse(INVALID_REQUEST);
        }
    }
    if (!has_version || !has_action) return refuse(INVALID_REQUEST);
    return out;
}

constexpr std::array<std::string_view, 9> SESSION_ACTIONS = {
    "sessions.list",   "sessions.read",   "sessions.touch",   "sessions.attach",  "sessions.detach",
    "sessions.search", "sessions.sources", "sessions.reindex", "sessions.progress",
};

// The field names a table row may list as "must be absent".
enum Field : unsigned {
    RUNTIMES = 1u << 0,
    RUNTIME = 1u << 1,
    MODEL = 1u << 2,
    FROM = 1u << 3,
    TO = 1u << 4,
    API_KEY = 1u << 5,
    NAME = 1u << 6,
    CWD = 1u << 7,
    AGENT_ID = 1u << 8,
    ITEM_ID = 1u << 9,
};

bool all_absent(const Request& r, unsigned fields) {
    if ((fields & RUNTIMES) && !r.runtimes.empty()) return false;
    if ((fields & RUNTIME) && r.runtime) return false;
    if ((fields & MODEL) && r.model) return false;
    if ((fields & FROM) && r.from) return false;
    if ((fields & TO) && r.to) return false;
    if ((fields & API_KEY) && r.api_key) return false;
    if ((fields & NAME) && r.name) return false;
    if ((fields & CWD) && r.cwd) return false;
    if ((fields & AGENT_ID) && r.agent_id) return false;
    if ((fields & ITEM_ID) && r.item_id) return false;
    return true;
}

Result<void> require_absent(const Request& r, unsigned fields) {
    if (!all_absent(r, fields)) return refuse(UNSUPPORTED_ACTION);
    return {};
}

Result<void> require_no_extra_fields(const Request& r) {
    if (!no_extra_fields(r)) return refuse(UNSUPPORTED_ACTION);
    return {};
}

bool is_core_runtime(const std::optional<std::string>& runtime) {
    return runtime && (*runtime == "codex" || *runtime == "claude");
}

Result<std::string> source_account(const Request& r) {
    if (!r.from) return refuse(MISSING_SOURCE_ACCOUNT);
    TRY(accounts::ref::validate_account_ref(*r.from));
    return *r.from;
}

Result<consent::Password> password_of(TransferFields& fields) {
    if (!fields.password) return refuse(consent::PASSWORD_REQUIRED);
    std::string candidate(fields.password->reveal());
    fields.password->clear();
    return consent::Password::make(std::move(candidate));
}

bool valid_login_field(const std::optional<std::string>& login) { return login && consent::valid_login(*login); }

Result<Action> parse_transfer(Request& r) {
    TRY(require_absent(r, RUNTIMES | RUNTIME | MODEL | TO | API_KEY | NAME | CWD | AGENT_ID | ITEM_ID));
    TransferFields fields = r.transfer ? std::move(*r.transfer) : TransferFields{};
    const std::string_view step = std::string_view(r.action).substr(std::string_view("accounts.transfer.").size());

    if (step == "prepare") {
        auto source = TRY(source_account(r));
        if (fields.transfer_id || fields.snapshot_id || fields.remote) return refuse(UNSUPPORTED_ACTION);
        if (!valid_login_field(fields.source_login)) return refuse(SOURCE_LOGIN_REQUIRED);
        if (!valid_login_field(fields.destination_email)) return refuse(DESTINATION_EMAIL_REQUIRED);
        if (fields.source_name && !consent::valid_display_name(*fields.source_name)) return refuse(SOURCE_NAME_INVALID);
        auto password = TRY(password_of(fields));
        return TransferPrepare{transfer_requests::PrepareParams{
            .source = std::move(source),
            .source_login = std::move(*fields.source_login),
            .destination_login = std::move(*fields.destination_email),
            .password = std::move(password),
            .source_name = std::move(fields.source_name),
        }};
    }

    if (step == "execute" || step == "rollback" || step == "complete") {
        if (r.from || fields.source_login || fields.source_name || fields.snapshot_id || fields.remote)
            return refuse(UNSUPPORTED_ACTION);
        if (!fields.transfer_id || !consent::valid_transfer_id(*fields.transfer_id)) return refuse(TRANSFER_ID_REQUIRED);
        if (!valid_login_field(fields.destination_email)) return refuse(DESTINATION_LOGIN_REQUIRED);
        auto password = TRY(password_of(fields));
        const TransferStep which = step == "execute"    ? TransferStep::execute
                                   : step == "rollback" ? TransferStep::rollback
                                                        : TransferStep::complete;
        return TransferWithLogin{which, transfer_requests::ExecuteParams{
                                            .transfer_id = std::move(*fields.transfer_id),
                                            .login = std::move(*fields.destination_email),
                                            .password = std::move(password),
                                        }};
    }

    if (step == "status") {
        if (r.from || fields.source_login || fields.source_name || fields.snapshot_id) return refuse(UNSUPPORTED_ACTION);
        if (fields.transfer_id && !consent::valid_transfer_id(*fields.transfer_id)) return refuse(TRANSFER_ID_REQUIRED);
        transfer_requests::StatusParams params{.transfer_id = std::move(fields.transfer_id), .credentials = {}};
        if (!fields.remote) {
            if (fields.destination_email || fields.password) return refuse(UNSUPPORTED_ACTION);
            return TransferStatus{std::move(params)};
        }
        if (!*fields.remote) return refuse(UNSUPPORTED_ACTION);
        if (!valid_login_field(fields.destination_email)) return refuse(DESTINATION_LOGIN_REQUIRED);
        auto password = TRY(password_of(fields));
        params.credentials = transfer_requests::StatusCredentials{
            .login = std::move(*fields.destination_email),
            .password = std::move(password),
        };
        return TransferStatus{std::move(params)};
    }

    return refuse(UNSUPPORTED_ACTION);
}

Result<Action> parse_item_action(const Request& r) {
    TRY(require_absent(r, RUNTIMES | RUNTIME | MODEL | FROM | TO | API_KEY | NAME | CWD | AGENT_ID));
    if (!r.item_id || !valid_item_id(*r.item_id)) return refuse(UNSUPPORTED_ACTION);
    const std::string& id = *r.item_id;
    if (r.action == "memory.sensitive.mark") return MemorySensitiveMark{id};
    if (r.action == "memory.sensitive.unseal") return MemorySensitiveUnseal{id};
    if (r.action == "skills.withdraw") return SkillsWithdraw{id};
    if (r.action == "skills.mark-sensitive") return SkillsMarkSensitive{id};
    return SkillsUnmarkSensitive{id};
}

Result<Action> parse_action(Request& r) {
    const std::string& a = r.action;
    if (a == "core.status" || a == "kelda.status") {
        TRY(require_absent(r, RUNTIMES | RUNTIME | MODEL | FROM | TO | API_KEY));
        if (a == "core.status") return CoreStatus{};
        return KeldaStatus{};
    }
    if (a == "core.use") {
        TRY(require_absent(r, RUNTIMES | FROM | TO | API_KEY));
        if (!is_core_runtime(r.runtime)) return refuse(UNSUPPORTED_ACTION);
        if (r.model && !valid_model(*r.model)) return refuse(UNSUPPORTED_ACTION);
        return CoreUse{*r.runtime, r.model};
    }
    if (a == "kelda.connect") {
        TRY(require_absent(r, RUNTIME | MODEL | FROM | TO | API_KEY));
        if (!valid_runtimes(r.runtimes)) return refuse(UNSUPPORTED_ACTION);
        return KeldaConnect{r.runtimes};
    }
    if (a == "reflex.status" || a == "reflex.enable" || a == "reflex.disable" || a == "reflex.test") {
        TRY(require_no_extra_fields(r));
        if (a == "reflex.status") return ReflexStatus{};
        if (a == "reflex.test") return ReflexTest{};
        return ReflexEnabled{a == "reflex.enable"};
    }
    if (a == "reflex.set-key") {
        TRY(require_absent(r, RUNTIMES | RUNTIME | MODEL | FROM | TO));
        if (!r.api_key || r.api_key->size() > 2048 || unicode::is_blank(r.api_key->reveal())) return refuse(UNSUPPORTED_ACTION);
        return ReflexSetKey{std::move(*r.api_key)};
    }
    if (a == "ondova.runtimes" || a == "ondova.agents.list" || a == "ondova.agents.enable" ||
        a == "ondova.agents.disable" || a == "ondova.pair.create" || a == "ondova.pair.status") {
        TRY(require_no_extra_fields(r));
        if (a == "ondova.runtimes") return OndovaRuntimes{};
        if (a == "ondova.agents.list") return OndovaAgentsList{};
        if (a == "ondova.pair.create") return OndovaPairCreate{};
        if (a == "ondova.pair.status") return OndovaPairStatus{};
        return OndovaAgentsEnabled{a == "ondova.agents.enable"};
    }
    if (a == "ondova.agents.connect") {
        TRY(require_absent(r, RUNTIMES | MODEL | FROM | TO | API_KEY | AGENT_ID));
        if (!is_core_runtime(r.runtime)) return refuse(UNSUPPORTED_ACTION);
        if (r.name && !safe_agent_name(*r.name)) return refuse(UNSUPPORTED_ACTION);
        if (r.cwd && !safe_cwd(*r.cwd)) return refuse(UNSUPPORTED_ACTION);
        return OndovaAgentsConnect{*r.runtime, r.name, r.cwd};
    }
    if (a == "ondova.agents.disconnect") {
        TRY(require_absent(r, RUNTIMES | RUNTIME | MODEL | FROM | TO | API_KEY | NAME | CWD));
        if (!r.agent_id || !runtime_agents::store::valid_agent_id(*r.agent_id)) return refuse(UNSUPPORTED_ACTION);
        return OndovaAgentsDisconnect{*r.agent_id};
    }
    if (a == "memory.sensitive.list") {
        TRY(require_no_extra_fields(r));
        return MemorySensitiveList{};
    }
    if (a == "memory.sensitive.mark" || a == "memory.sensitive.unseal" || a == "skills.withdraw" ||
        a == "skills.mark-sensitive" || a == "skills.unmark-sensitive")
        return parse_item_action(r);
    if (a == "accounts.transfer.preview") {
        if (!r.from) return refuse(MISSING_SOURCE_ACCOUNT);
        if (r.to) return refuse(DESTINATION_IS_SIGNED_IN);
        TRY(require_absent(r, RUNTIMES | RUNTIME | MODEL | API_KEY));
        auto source = TRY(source_account(r));
        return TransferPreview{std::move(source)};
    }
    if (a.starts_with("accounts.transfer.")) return parse_transfer(r);
    return refuse(UNSUPPORTED_ACTION);
}

Result<Action> parse_read_request(Request& r) {
    if (r.version != 1) return refuse(UNSUPPORTED_VERSION);
    const bool session_action = r.action.starts_with("sessions.");
    if (r.session && !session_action) return refuse(UNSUPPORTED_SESSION_FIELDS);
    if (session_action) {
        if (!no_extra_fields_but_session(r) || r.transfer) return refuse(UNSUPPORTED_SESSION_FIELDS);
        bool known = false;
        for (auto name : SESSION_ACTIONS) known = known || name == r.action;
        if (!known) return refuse(UNKNOWN_SESSION_ACTION);
        return Sessions{r.action, r.session ? std::move(*r.session) : json::Value::object()};
    }
    if ((r.name || r.cwd || r.agent_id) && !r.action.starts_with("ondova.agents.")) return refuse(UNSUPPORTED_ACTION);
    if (r.transfer && (!r.action.starts_with("accounts.transfer.") || r.action == "accounts.transfer.preview"))
        return refuse(UNSUPPORTED_ACTION);
    return parse_action(r);
}

}  // namespace

bool valid_item_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool safe_agent_name(std::string_view name) {
    const std::string_view trimmed = unicode::trim_whitespace(name);
    if (trimmed.empty() || trimmed.front() == '-') return false;
    if (unicode::scalar_count(trimmed) > 64) return false;
    return !has_control(trimmed);
}

bool safe_cwd(std::string_view cwd) {
    if (cwd.empty() || cwd.size() > 4096 || cwd.front() != '/') return false;
    return !has_control(cwd);
}

bool valid_model(std::string_view model) {
    if (model.empty() || model.size() > 200 || model.front() == '-') return false;
    bool bad = false;
    unicode::for_each_scalar(model, [&](char32_t c, std::size_t, std::size_t) { bad = bad || is_control(c) || unicode::is_white_space(c); });
    return !bad;
}

bool valid_runtimes(const std::vector<std::string>& runtimes) {
    if (runtimes.empty() || runtimes.size() > 4) return false;
    for (const auto& runtime : runtimes) {
        if (runtime != "grok" && runtime != "codex" && runtime != "claude" && runtime != "cursor") return false;
    }
    return true;
}

bool no_extra_fields_but_session(const Request& r) {
    return r.runtimes.empty() && !r.runtime && !r.model && !r.from && !r.to && !r.api_key && !r.name && !r.cwd &&
           !r.agent_id && !r.item_id;
}

bool no_extra_fields(const Request& r) { return no_extra_fields_but_session(r) && !r.session; }

const std::vector<std::string_view>& action_names() {
    static const std::vector<std::string_view> names = {
        "kelda.connect",
        "kelda.status",
        "core.status",
        "core.use",
        "accounts.transfer.preview",
        "accounts.transfer.prepare",
        "accounts.transfer.execute",
        "accounts.transfer.status",
        "accounts.transfer.rollback",
        "accounts.transfer.complete",
        "reflex.status",
        "reflex.enable",
        "reflex.disable",
        "reflex.test",
        "reflex.set-key",
        "ondova.runtimes",
        "ondova.agents.list",
        "ondova.agents.connect",
        "ondova.agents.disconnect",
        "ondova.agents.enable",
        "ondova.agents.disable",
        "ondova.pair.create",
        "ondova.pair.status",
        "memory.sensitive.list",
        "memory.sensitive.mark",
        "memory.sensitive.unseal",
        "skills.withdraw",
        "skills.mark-sensitive",
        "skills.unmark-sensitive",
        "sessions.list",
        "sessions.read",
        "sessions.touch",
        "sessions.attach",
        "sessions.detach",
        "sessions.search",
        "sessions.sources",
        "sessions.reindex",
        "sessions.progress",
    };
    return names;
}

Result<Action> parse_request(std::string_view text) {
    json::StrictOptions options;
    options.max_depth = MAX_REQUEST_DEPTH;
    options.duplicate_keys = json::DuplicateKeys::reject;
    auto parsed = json::parse_strict_detailed(text, options);
    if (!parsed) return refuse(INVALID_REQUEST);
    json::Value value = std::move(*parsed);
    auto outcome = [&]() -> Result<Action> {
        auto request = TRY(read_request(value));
        return parse_read_request(request);
    }();
    wipe_strings(value);
    return outcome;
}

}  // namespace talix::local_control
