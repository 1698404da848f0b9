// The plan of a transfer: the fifteen account-bound tables it moves
// (SPECS), the id domains, the run's input and state and its report. The
// engine keeps no state between calls; a run owns its RunState and borrows
// everything in its Ctx. One thread per run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "memory/cipher/field_cipher.h"

namespace talix::account_transfer::migrate {

enum class Mode { DryRun = 0, Apply = 1, Check = 2 };
[[nodiscard]] std::string_view mode_text(Mode mode);

enum class Dom { Memory, NodeEvent, WikiItem, WikiVersion, Plan, Skill, Rule, Artifact, Conflict };
[[nodiscard]] std::string_view dom_name(Dom dom);

enum class IdentityKind { ByKey, ByColumn, ByColumns, ByRow };
struct Identity {
    IdentityKind kind = IdentityKind::ByRow;
    std::vector<std::string_view> columns;  // ByColumn (one) and ByColumns
};

enum class Mark { None, EvidenceRefs, ProvenanceEvidenceRefs, TransferredFrom };

struct JsonRule {
    std::string_view column;
    std::optional<std::string_view> id_key;
    std::optional<std::string_view> id_source;
    std::optional<std::string_view> title_key;
    Mark mark = Mark::None;
};

struct ColumnDom {
    std::string_view column;
    Dom dom;
};

struct Reset {
    std::string_view column;
    std::optional<std::string_view> value;  // none: NULL
};

struct Spec {
    Identity identity;
    std::optional<ColumnDom> id;
    std::optional<ColumnDom> parent;
    std::string_view table;
    std::string_view category;
    std::vector<std::string_view> key;
    std::vector<ColumnDom> refs;
    std::vector<std::string_view> skip;
    std::vector<Reset> resets;
    std::vector<JsonRule> json;
    std::optional<std::string_view> owner;
    std::optional<std::string_view> title;
    std::optional<std::string_view> filter;
    bool workspace = false;
};

// The fifteen plan rows, in the order every run processes them.
[[nodiscard]] const std::vector<Spec>& specs();
[[nodiscard]] const Spec* find_spec(std::string_view table);
// Table name prefixes that belong to the second phase and never to the plan.
inline constexpr std::string_view PHASE_TWO_PREFIXES[] = {"vault_",          "ruvek_",         "ondova_",
                                                          "provider_oauth_", "runtime_agent_", "scheduler_"};
// The plan tables followed by the seven memory-ledger tables.
[[nodiscard]] std::vector<std::string> phase_one_table_names();

struct IdMove {
    std::string domain;
    std::string source_id;
    std::string destination_id;
    friend bool operator==(const IdMove&, const IdMove&) = default;
};

struct TableReport {
    std::string database;
    std::string table;
    std::string category;
    std::int64_t source_rows = 0;
    std::int64_t inserted = 0;
    std::int64_t already_present = 0;
    std::int64_t rekeyed = 0;
    std::int64_t deferred = 0;
    std::int64_t sealed = 0;
    std::int64_t missing = 0;
    std::string source_hash;
    std::string dest_hash;
    friend bool operator==(const TableReport&, const TableReport&) = default;
};

struct MigrationReport {
    std::string source;
    std::string destination;
    Mode mode = Mode::DryRun;
    std::vector<TableReport> tables;
    std::vector<IdMove> id_moves;
    std::vector<std::string> blockers;
    bool phase_two_untouched = true;
    std::string plan_hash;

    // The report's table entry for `table` (first match), or none.
    [[nodiscard]] const TableReport* table(std::string_view name) const;
};

// The id map of one run: (domain, old id) to new id.
class Maps {
public:
    [[nodiscard]] std::optional<std::string> get(Dom dom, std::string_view old_id) const;
    void put(Dom dom, std::string old_id, std::string new_id);

private:
    std::unordered_map<std::string, std::string> m_map;
};

// Loads an account's memory field cipher.
class CipherProvider {
public:
    virtual ~CipherProvider() = default;
    [[nodiscard]] virtual Result<std::shared_ptr<const memory::cipher::MemoryFieldCipher>> cipher(
        std::string_view account_ref) const = 0;
};

// The account's existing key from the OS keyring; never creates one.
class KeyringCiphers final : public CipherProvider {
public:
    [[nodiscard]] Result<std::shared_ptr<const memory::cipher::MemoryFieldCipher>> cipher(
        std::string_view account_ref) const override;
};

struct Ctx {
    std::filesystem::path workspace;
    std::string source;
    std::string destination;
    std::string source_name;
    const CipherProvider* ciphers = nullptr;
    std::uint64_t page_size = 500;
    std::optional<std::string> transfer_id;
};

struct RunState {
    std::vector<IdMove> id_moves;
    std::vector<std::string> blockers;
    Maps maps;
    std::shared_ptr<const memory::cipher::MemoryFieldCipher> source_cipher;
    std::shared_ptr<const memory::cipher::MemoryFieldCipher> destination_cipher;
};

// Double quotes around the name, inner double quotes doubled.
[[nodiscard]] std::string quoted(std::string_view name);
// "<title> (from <source name>)".
[[nodiscard]] std::string label(std::string_view title, std::string_view source_name);

// JSON forms, keys in field order.
[[nodiscard]] json::Ordered to_json(const IdMove& move);
[[nodiscard]] json::Ordered to_json(const TableReport& report);
[[nodiscard]] json::Ordered to_json(const MigrationReport& report);
// The compact text of [source, destination, tables, idMoves] and its hash.
[[nodiscard]] Result<std::string> plan_hash_input(std::string_view source, std::string_view destination,
                                                  const std::vector<TableReport>& tables,
                                                  const std::vector<IdMove>& moves);
[[nodiscard]] Result<std::string> plan_hash(std::string_view source, std::string_view destination,
                                            const std::vector<TableReport>& tables, const std::vector<IdMove>& moves);
// Reads a JSON IdMove list: objects with the three string keys (repeats
// refused, others ignored) or arrays of three strings in key order.
[[nodiscard]] Result<std::vector<IdMove>> read_id_moves(std::string_view text);

}  // namespace talix::account_transfer::migrate
