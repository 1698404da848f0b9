// What a transfer from a source account into a destination account would
// touch on this computer: the preview's four plain value types, their compact
// JSON text (the form the preview hash covers), their JSON value form and
// the stable orders of the three lists. Values only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace talix::account_transfer::preview {

// One known table in one database file, with its row counts per account.
struct InventoryRow {
    std::string product;
    std::string category;
    std::string disposition;
    std::string database;  // the database label
    std::string table;
    std::string binding_column;
    std::int64_t source_count = 0;
    std::int64_t destination_count = 0;
    std::int64_t unowned_count = 0;
    std::optional<std::string> max_revision;  // written as null when absent
    std::optional<std::string> payload_hash;  // the key is left out when absent
    std::vector<std::string> safe_names;

    friend bool operator==(const InventoryRow&, const InventoryRow&) = default;
};

// An account-bound table the transfer has no rule for.
struct UnknownBinding {
    std::string database;
    std::string table;
    std::string column;
    std::int64_t source_count = 0;
    std::int64_t destination_count = 0;
    std::int64_t unowned_count = 0;
    std::optional<std::string> max_revision;
    std::optional<std::string> payload_hash;

    friend bool operator==(const UnknownBinding&, const UnknownBinding&) = default;
};

// One keyring entry a source row refers to; its locator never enters here.
struct KeyringPresence {
    std::string database;
    std::string table;
    bool present = false;

    friend bool operator==(const KeyringPresence&, const KeyringPresence&) = default;
};

struct TransferPreview {
    std::string from;
    std::string to;
    std::vector<InventoryRow> rows;
    std::vector<UnknownBinding> unknown_bindings;
    std::vector<KeyringPresence> keyring_presence;
    bool blocked = false;  // exactly when unknown_bindings is not empty
    std::string preview_hash;

    friend bool operator==(const TransferPreview&, const TransferPreview&) = default;
};

inline constexpr std::string_view SOURCE_IN_ANOTHER_WORKSPACE =
    "The source account's data is in another local user's workspace on this PC, and a transfer can move only "
    "what is in the signed-in user's own workspace. Nothing was sent to the account service and nothing was moved. "
    "Open the source account's user from Users to keep using that data there.";

// What a preview of such rows tells the owner before any prepare: where the
// rows are, that they cannot be moved, and where they can still be used. An
// account that has a workspace of its own cannot sign in to another user's,
// so there is no way to move them from there either.
inline constexpr std::string_view SOURCE_ROWS_CANNOT_MOVE_HERE =
    "The source account's rows are in another local user's workspace on this PC. A transfer moves only what is "
    "in this user's own workspace, and rows in another local user's workspace cannot be moved, so this transfer "
    "cannot be prepared. To keep using those rows, open that user from Users.";

// What a preview and a transfer's result say of the rows that stay where
// they are ("stay"): the transfer moves no table of the assistant.
inline constexpr std::string_view RUVEK_STAYS_WITH_SOURCE =
    "Ruvek conversations, their settings and saved model servers stay with the source account.";
inline constexpr std::string_view STAY_DISPOSITION = "stay";

// RUVEK_STAYS_WITH_SOURCE when the preview counted source rows of a table
// that stays; none otherwise.
[[nodiscard]] std::optional<std::string> stays_with_source(const TransferPreview& preview);

// SOURCE_IN_ANOTHER_WORKSPACE when the preview counted source rows in a
// database outside the signed-in user's workspace (one its label does not
// put under `to`), which the move would never read: consenting to such a
// preview would consent to rows that cannot arrive. None otherwise.
[[nodiscard]] std::optional<std::string> source_outside_signed_in_workspace(const TransferPreview& preview);

// A JSON string: only the quotation mark, the reverse solidus and U+0000 to
// U+001F are escaped (\b \f \n \r \t, else \u00xx in lower-case hex);
// everything else is written as it stands.
void append_json_string(std::string& out, std::string_view text);

// The compact JSON text of one entry, of a list and of the whole preview.
void append_compact(std::string& out, const InventoryRow& row);
void append_compact(std::string& out, const UnknownBinding& binding);
void append_compact(std::string& out, const KeyringPresence& presence);
void append_compact(std::string& out, const std::vector<InventoryRow>& rows);
void append_compact(std::string& out, const std::vector<UnknownBinding>& bindings);
void append_compact(std::string& out, const std::vector<KeyringPresence>& presences);
[[nodiscard]] std::string to_compact_json(const TransferPreview& preview);

// The same keys and values as a JSON value, whose objects sort their keys.
[[nodiscard]] json::Value to_json_value(const TransferPreview& preview);

// The three stable ascending orders, texts compared byte for byte: rows by
// (product, category, database, table, bindingColumn); unknown bindings by
// (database, table, column); keyring entries by (database, table, present)
// with absent entries first.
void sort_rows(std::vector<InventoryRow>& rows);
void sort_unknown_bindings(std::vector<UnknownBinding>& bindings);
void sort_keyring_presence(std::vector<KeyringPresence>& presences);

}  // namespace talix::account_transfer::preview
