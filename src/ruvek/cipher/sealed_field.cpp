#include "ruvek/cipher/sealed_field.h"

#include "base/json.h"
#include "base/unicode.h"

namespace talix::ruvek::cipher {
namespace {

constexpr std::string_view UNREADABLE = "sealed field envelope is unreadable";

}  // namespace

Result<std::string> write_sealed_field(const RuvekSealedField& field) {
    json::Ordered out = json::Ordered::object();
    out["accountRef"] = json::or_null(field.account_ref);
    out["algorithm"] = field.algorithm;
    out["keyId"] = field.key_id;
    out["nonce"] = field.nonce;
    out["ciphertext"] = field.ciphertext;
    return json::write_compact(out);
}

Result<RuvekSealedField> read_sealed_field(std::string_view stored) {
    auto parsed = json::parse_strict(stored);
    if (!parsed || !parsed->is_object()) return fail(std::string(UNREADABLE));
    const json::Value& object = *parsed;
    RuvekSealedField field;
    const auto required = [&](const char* name, std::string& into) {
        const auto found = object.find(name);
        if (found == object.end() || !found->is_string()) return false;
        into = found->get<std::string>();
        return true;
    };
    if (!required("algorithm", field.algorithm) || !required("keyId", field.key_id) ||
        !required("nonce", field.nonce) || !required("ciphertext", field.ciphertext)) {
        return fail(std::string(UNREADABLE));
    }
    if (const auto account = object.find("accountRef"); account != object.end()) {
        if (account->is_string()) {
            field.account_ref = account->get<std::string>();
        } else if (!account->is_null()) {
            return fail(std::string(UNREADABLE));
        }
    }
    return field;
}

bool has_content(std::string_view text) { return !unicode::trim_whitespace(text).empty(); }

}  // namespace talix::ruvek::cipher
