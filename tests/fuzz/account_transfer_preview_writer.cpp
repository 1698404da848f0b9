// Fuzz target: the transfer preview's compact JSON writer and its value
// form (account_transfer/preview/model.h). Texts from the input fill every
// field; the compact text must be strict JSON whose value is exactly the
// value form, "payloadHash" present only when set, and the preview hash
// input must be the five-element array of from, to and the three lists.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "account_transfer/preview/fingerprint.h"
#include "account_transfer/preview/model.h"
#include "base/json.h"
#include "base/unicode.h"
#include "fuzz_support.h"

namespace {

using talix::fuzz::check;
namespace preview = talix::account_transfer::preview;

class Texts {
public:
    explicit Texts(std::string_view input) : m_input(input) {}
    std::string next() {
        const auto end = m_input.find('\x1e');
        std::string out(m_input.substr(0, end));
        m_input = end == std::string_view::npos ? std::string_view() : m_input.substr(end + 1);
        return out;
    }
    bool more() const { return !m_input.empty(); }
    std::int64_t number() {
        const std::string t = next();
        std::uint64_t n = 0;
        for (const char c : t) n = n * 31 + static_cast<unsigned char>(c);
        return static_cast<std::int64_t>(n);
    }

private:
    std::string_view m_input;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Texts t(input);
    preview::TransferPreview p;
    p.from = t.next();
    p.to = t.next();
    for (int i = 0; i < 4 && t.more(); ++i) {
        preview::InventoryRow row;
        row.product = t.next();
        row.category = t.next();
        row.disposition = t.next();
        row.database = t.next();
        row.table = t.next();
        row.binding_column = t.next();
        row.source_count = t.number();
        row.destination_count = t.number();
        row.unowned_count = t.number();
        if (const auto r = t.next(); !r.empty()) row.max_revision = r;
        if (const auto h = t.next(); h.size() % 2 == 1) row.payload_hash = h;
        row.safe_names = {t.next(), t.next()};
        p.rows.push_back(row);
        preview::UnknownBinding binding;
        binding.database = row.database;
        binding.table = row.table;
        binding.column = row.binding_column;
        binding.payload_hash = row.payload_hash;
        p.unknown_bindings.push_back(binding);
        p.keyring_presence.push_back({row.database, row.table, (row.source_count & 1) != 0});
    }
    p.blocked = !p.unknown_bindings.empty();
    p.preview_hash = t.next();

    std::vector<std::string> all = {p.from, p.to, p.preview_hash};
    for (const auto& r : p.rows) {
        for (const auto* s : {&r.product, &r.category, &r.disposition, &r.database, &r.table, &r.binding_column})
            all.push_back(*s);
        all.insert(all.end(), r.safe_names.begin(), r.safe_names.end());
        if (r.max_revision) all.push_back(*r.max_revision);
        if (r.payload_hash) all.push_back(*r.payload_hash);
    }
    // The writer copies texts as they stand, and the preview's texts come
    // from SQLite as UTF-8; other bytes are no input of the writer.
    for (const auto& s : all)
        if (!talix::unicode::is_valid_utf8(s)) return 0;

    preview::sort_rows(p.rows);
    preview::sort_unknown_bindings(p.unknown_bindings);
    preview::sort_keyring_presence(p.keyring_presence);
    const std::string text = preview::to_compact_json(p);
    const auto parsed = talix::json::parse_strict(text);
    check(parsed.has_value(), "compact text is strict JSON");
    check(*parsed == preview::to_json_value(p), "compact text and value form agree");
    for (std::size_t i = 0; i < p.rows.size(); ++i)
        check((*parsed)["rows"][i].contains("payloadHash") == p.rows[i].payload_hash.has_value(),
              "payloadHash is left out exactly when absent");
    check(text.find('\n') == std::string::npos, "compact text has no line break");

    const auto hashed = talix::json::parse_strict(preview::preview_hash_input(p));
    check(hashed.has_value() && hashed->is_array() && hashed->size() == 5, "hash input is a five-element array");
    check((*hashed)[2] == (*parsed)["rows"] && (*hashed)[3] == (*parsed)["unknownBindings"] &&
              (*hashed)[4] == (*parsed)["keyringPresence"],
          "hash input holds the three lists");
    return 0;
}
