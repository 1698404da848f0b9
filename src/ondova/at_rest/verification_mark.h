// What lets a start verify only what changed in the protected continuity
// storage: a change log that triggers fill on every insert, update and delete
// of a verified table (in the writer's own statement, whichever process or
// connection writes), and a durable mark of the last verified state, bound to
// the database file, account, mode, schema and key registry and
// authenticated under the active data key. A check that finds a valid mark
// verifies only the rows the log names; without one it verifies everything.
// Either way it then writes the mark and removes the log entries it covered,
// both in one immediate transaction. Runs on the caller's thread over the
// caller's connection, with no transaction open on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ondova/at_rest/verification.h"
#include "ondova/crypto/key_store.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::crypto {

inline constexpr std::string_view MARK_TABLE = "ondova_continuity_verification_mark";

// Whether the change log, the mark table and every trigger of the log exist.
// None when the schema cannot be read.
std::optional<bool> continuity_change_log_tracked(storage::Connection& db);

// Creates what continuity_change_log_tracked looks for, in one immediate
// transaction, dropping any mark (a log that was missing saw nothing).
// False when a verified table is missing (a schema not yet complete) or the
// write fails: the check then verifies in full and writes no mark.
bool ensure_continuity_change_log(storage::Connection& db);

// The stored mark, taken while it is bound to the storage as it is (whether
// it authenticates is carry_continuity_mark_forward's to see).
struct HeldContinuityMark {
    std::string binding;
    std::string anchor;  // continuity_verification_anchor then
    ContinuityVerificationMode mode = ContinuityVerificationMode::Unbound;
};

// None unless the log is in place and the stored mark is bound to the
// storage in its present state. No transaction may be open on the
// connection.
std::optional<HeldContinuityMark> held_continuity_mark(storage::Connection& db);

// Binds that mark to the storage as it is now, after schema steps this
// program ran itself since it was taken (tables, columns and indexes made or
// dropped, migrations recorded): the rows it vouched for then are the rows
// now, and every row written since is in the log, so the next check verifies
// only those instead of everything. Leaves the mark alone (false) when the
// log is not complete now, the mark was replaced or dropped (making the log
// again drops it) or does not authenticate under the active key, or the
// mode, account, database file, key registry or at-rest state changed; a
// check then verifies in full as before. True when the mark holds the
// present binding (written now or already).
bool carry_continuity_mark_forward(storage::Connection& db, ContinuityKeyStore& store,
                                   const HeldContinuityMark& held);

// One check: a read snapshot from construction to the end of verify() (or
// end_snapshot()), the cache lookup in it, the pass, then record().
class MarkedContinuityVerification {
public:
    MarkedContinuityVerification(storage::Connection& db, ContinuityKeyStore& store,
                                 ContinuityVerificationMode mode);
    ~MarkedContinuityVerification();
    MarkedContinuityVerification(const MarkedContinuityVerification&) = delete;
    MarkedContinuityVerification& operator=(const MarkedContinuityVerification&) = delete;

    // This process verified the storage in exactly its present state.
    bool already_verified() const;
    // The pass over what changed since a valid mark (when `trust_mark`), else
    // over everything; ends the snapshot. Its errors are the pass's.
    [[nodiscard]] Result<ContinuityCryptoVerification> verify(bool trust_mark);
    void end_snapshot();
    // Remembers the verification in the process cache and, when the storage
    // still is what the pass read, writes the mark and drops the log entries
    // the pass covered (failpoint "at_rest.verification_mark_staged" just
    // before that commit). Best effort: a failure leaves the next check to
    // verify again.
    void record(const ContinuityCryptoVerification& verified);

private:
    storage::Connection& m_db;
    ContinuityKeyStore& m_store;
    ContinuityVerificationMode m_mode;
    bool m_tracked = false;
    bool m_snapshot_open = false;
    bool m_own_snapshot = false;
    std::optional<ContinuityVerificationKey> m_key;
    std::optional<std::string> m_binding;
    std::int64_t m_changed_through = 0;
    bool m_mark_valid = false;
};

}  // namespace talix::ondova::crypto
