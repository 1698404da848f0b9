#include "ondova/pairing/peer_error.h"

#include <algorithm>
#include <array>
#include <vector>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "ondova/sync/ledger/store.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/snapshots.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::pairing {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr std::array<std::string_view, 15> SENSITIVE_NAMES = {
    "token",      "nonce",      "bearer",      "apikey",      "secret",        "password",      "setupcode",
    "signature",  "privatekey", "credential",  "accesstoken", "bearertoken",   "refreshtoken",  "authorization",
    "credentialvalue"};

bool sensitive_member(std::string_view name) {
    std::string normalized;
    for (const char c : name)
        if (is_ascii_alnum(c)) normalized.push_back(unicode::ascii_lower(c));
    return std::find(SENSITIVE_NAMES.begin(), SENSITIVE_NAMES.end(), normalized) != SENSITIVE_NAMES.end();
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (const std::size_t space = unicode::white_space_length_at(text, at)) {
            if (at > start) words.push_back(text.substr(start, at - start));
            at += space;
            start = at;
        } else {
            ++at;
        }
    }
    if (at > start) words.push_back(text.substr(start, at - start));
    return words;
}

bool valid_stored_device_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '.' || c == ':' || c == '_' || c == '-'; });
}

// Lower-case words of letters joined by single underscores, at least two.
bool is_reason_code(std::string_view word) {
    std::size_t parts = 0;
    std::size_t start = 0;
    for (;;) {
        const auto underscore = word.find('_', start);
        const auto part = word.substr(start, underscore == std::string_view::npos ? underscore : underscore - start);
        if (part.empty() || part.size() > 24 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
            return false;
        ++parts;
        if (underscore == std::string_view::npos) break;
        start = underscore + 1;
    }
    return parts >= 2;
}

constexpr std::string_view OWNER_ROW = "WHERE owner_account_ref = ?1 AND id = 'default'";

}  // namespace

bool ondova_peer_error_code_is_valid(std::string_view code) {
    if (code.size() < 3 || code.size() > 64 || !(code[0] >= 'a' && code[0] <= 'z')) return false;
    return std::all_of(code.begin(), code.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool ondova_peer_error_word_is_secret_shaped(std::string_view word) {
    const auto kept = [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; };
    while (!word.empty() && !kept(word.front())) word.remove_prefix(1);
    while (!word.empty() && !kept(word.back())) word.remove_suffix(1);
    if (word.empty()) return false;
    std::size_t groups = 0;
    bool setup_code_shape = true;
    std::size_t start = 0;
    for (;;) {
        const auto dash = word.find('-', start);
        const auto group = word.substr(start, dash == std::string_view::npos ? dash : dash - start);
        setup_code_shape = setup_code_shape && group.size() == 4 && std::all_of(group.begin(), group.end(), is_ascii_alnum);
        ++groups;
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (setup_code_shape && groups >= 3) return true;
    if (word.size() >= 32 && std::all_of(word.begin(), word.end(), is_hex)) return true;
    // Our own reason codes ("vault_provider_metadata_requires_repair") are
    // words joined by underscores: the reason the interface must show.
    if (is_reason_code(word)) return false;
    return word.size() >= 24 && std::all_of(word.begin(), word.end(), kept);
}

std::string redact_ondova_peer_error_detail(std::string_view detail) {
    std::string out;
    for (const auto word : split_words(detail)) {
        if (!out.empty()) out.push_back(' ');
        out += ondova_peer_error_word_is_secret_shaped(word) ? std::string_view("[REDACTED]") : word;
    }
    return out;
}

PeerErrorSlot reduce_ondova_peer_error(std::string_view error_text, std::optional<std::string_view> device_id) {
    const std::string_view text = unicode::trim_whitespace(error_text);
    const auto colon = text.find(':');
    std::string_view code;
    std::string_view detail = text;
    if (colon != std::string_view::npos) {
        code = unicode::trim_whitespace(text.substr(0, colon));
        detail = unicode::trim_whitespace(text.substr(colon + 1));
    }
    PeerErrorSlot slot;
    if (ondova_peer_error_code_is_valid(code)) {
        slot.code = std::string(code);
    } else {
        slot.code = std::string(FALLBACK_PEER_ERROR_CODE);
        if (!code.empty()) detail = text;
    }
    slot.detail = redact_ondova_peer_error_detail(detail);
    if (slot.detail.empty()) {
        slot.detail = std::string(EMPTY_PEER_ERROR_DETAIL);
    } else if (unicode::scalar_count(slot.detail) > PEER_ERROR_DETAIL_LIMIT) {
        slot.detail = std::string(unicode::first_scalars(slot.detail, PEER_ERROR_DETAIL_LIMIT)) + "...";
    }
    if (device_id) {
        const auto trimmed = unicode::trim_whitespace(*device_id);
        if (valid_stored_device_id(trimmed)) slot.device_id = std::string(trimmed);
    }
    return slot;
}

void record_ondova_peer_error(storage::Connection& db, std::string_view error_text,
                              std::optional<std::string_view> device_id) {
    const PeerErrorSlot slot = reduce_ondova_peer_error(error_text, device_id);
    const std::string now = now_rfc3339();
    const auto account = accounts::authority::current(db);
    if (!account || !*account) return;
    if (!ledger::ensure_default_ondova_sync(db)) return;
    (void)db.execute("UPDATE ondova_sync_state SET last_peer_error_code = ?2, last_peer_error_message = ?3, "
                     "last_peer_error_at = ?4, last_peer_error_device_id = ?5, updated_at = ?4 " +
                         std::string(OWNER_ROW),
                     (*account)->owner_account_ref, slot.code, slot.detail, now, slot.device_id);
}

Result<void> clear_ondova_peer_error_slot(storage::Connection& db) {
    const auto account = TRY(accounts::authority::current(db));
    if (!account) return {};
    // Kept prepared: every signed request that succeeds runs it.
    return db.execute_cached("UPDATE ondova_sync_state SET last_peer_error_code = NULL, last_peer_error_message = NULL, "
                             "last_peer_error_at = NULL, last_peer_error_device_id = NULL, updated_at = ?2 " +
                                 std::string(OWNER_ROW) +
                                 " AND (last_peer_error_code IS NOT NULL OR last_peer_error_message IS NOT NULL OR "
                                 "last_peer_error_at IS NOT NULL OR last_peer_error_device_id IS NOT NULL)",
                             account->owner_account_ref, now_rfc3339());
}

void clear_ondova_peer_error_state(storage::Connection& db) { (void)clear_ondova_peer_error_slot(db); }

Result<json::Ordered> clear_ondova_peer_error() {
    const auto root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_at(root));
    auto db = TRY(workspace::open_database(TRY(workspace::workspace_root())));
    TRY(clear_ondova_peer_error_slot(db));
    if (auto state = workspace::load_state(db, root)) (void)workspace::write_snapshot_files(root, *state);
    return json::Ordered{{"ok", true}};
}

json::Value redact_ondova_pairing_value(const json::Value& value) {
    if (value.is_array()) {
        json::Value out = json::Value::array();
        for (const auto& element : value) out.push_back(redact_ondova_pairing_value(element));
        return out;
    }
    if (!value.is_object()) return value;
    json::Value out = json::Value::object();
    for (const auto& [name, member] : value.items())
        out[name] = sensitive_member(name) ? json::Value("[REDACTED]") : redact_ondova_pairing_value(member);
    return out;
}

}  // namespace talix::ondova::pairing
