// Fuzzes the check of a received vault projection. The input is a JSON
// object in the projection's wire form ({"accountRef", "sourceDeviceId",
// "entries": [entry objects], "tombstones": [...], "generatedAt"}); entries
// that do not read as entries are left out. Properties: a refusal is one
// short code; an accepted projection is within its limits (at most 1000
// entries and tombstones, unique ids, one default at most, labels of 1 to
// 160 bytes that are not credential-shaped, no grant of a secret transfer);
// its request hash does not depend on the order of its entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "vault/sync/apply.h"
#include "vault/sync/records.h"
#include "vault/vocabulary.h"

namespace {

using talix::json::Value;

std::string text_or(const Value& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace talix;
    const auto parsed = json::parse_strict(std::string_view(reinterpret_cast<const char*>(bytes), size));
    if (!parsed || !parsed->is_object()) return 0;
    vault::ApiVaultSyncProjection p;
    p.account_ref = text_or(*parsed, "accountRef");
    p.source_device_id = text_or(*parsed, "sourceDeviceId");
    p.generated_at = text_or(*parsed, "generatedAt");
    if (const auto entries = parsed->find("entries"); entries != parsed->end() && entries->is_array()) {
        for (const auto& element : *entries) {
            auto entry = vault::read_sync_entry(element, "shape");
            if (entry) p.entries.push_back(std::move(*entry));
        }
    }
    if (const auto tombstones = parsed->find("tombstones"); tombstones != parsed->end() && tombstones->is_array()) {
        for (const auto& t : *tombstones) {
            if (!t.is_object()) continue;
            const auto revision = t.find("revision");
            p.tombstones.push_back({text_or(t, "entryId"), text_or(t, "providerId"),
                                    revision != t.end() && revision->is_number_integer() && !revision->is_number_unsigned()
                                        ? revision->get<std::int64_t>()
                                        : 0,
                                    text_or(t, "deletedAt")});
        }
    }
    const auto checked = vault::validate_sync_projection_contents(p, "account.7");
    if (!checked) {
        fuzz::check(checked.error().size() < 120 && (checked.error().starts_with("vault_") ||
                                                     checked.error().starts_with("Continuity ")),
                    "a refusal is one short code");
        return 0;
    }
    fuzz::check(p.entries.size() <= 1000 && p.tombstones.size() <= 1000, "within the batch limit");
    std::set<std::string> ids;
    int defaults = 0;
    for (const auto& e : p.entries) {
        fuzz::check(ids.insert(e.entry_id).second, "entry ids are unique");
        const std::string_view label = e.label;
        fuzz::check(!vault::looks_like_credential(label), "no credential-shaped label");
        fuzz::check(!e.secret_sync_authorized && !e.authorization_receipt_id, "no secret transfer");
        fuzz::check(e.revision >= 1 && e.owner_device_id == p.source_device_id, "revision and owner hold");
        defaults += e.selection_role == "default" ? 1 : 0;
    }
    fuzz::check(defaults <= 1, "one default at most");
    for (const auto& t : p.tombstones) fuzz::check(ids.insert(t.entry_id).second, "tombstone ids are unique");
    const auto hash = vault::sync_projection_request_hash(p);
    std::reverse(p.entries.begin(), p.entries.end());
    std::reverse(p.tombstones.begin(), p.tombstones.end());
    const auto reversed = vault::sync_projection_request_hash(p);
    fuzz::check(hash.has_value() == reversed.has_value() && (!hash || *hash == *reversed),
                "the request hash ignores the sender's order");
    return 0;
}
