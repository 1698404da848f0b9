// The run engine's own endings: a receipt of a run, and a run ended with
// its receipt, exit reason and any partial answer as one unit.
#include "base/failpoint.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/receipts.h"

namespace talix::ruvek::store {

Result<types::RuvekReceipt> RuvekStore::receipt(std::string_view run_id,
                                                const std::optional<std::string>& tool_call_id, std::string_view kind,
                                                std::string_view status, std::string_view summary,
                                                const json::Value& proof) {
    OperationScope scope(*this);
    return write_receipt(m_db, op_cipher(), m_owner,
                         {.run_id = std::string(run_id), .tool_call_id = tool_call_id, .kind = std::string(kind),
                          .status = std::string(status), .summary = std::string(summary), .proof = proof});
}

Result<types::RuvekRunOutcome> RuvekStore::end_run(std::string_view run_id, std::string_view status,
                                                   std::string_view error_code, std::string_view error_message,
                                                   std::string_view exit_reason, std::string_view summary,
                                                   const json::Value& proof, std::string_view partial_answer) {
    OperationScope scope(*this);
    auto transaction = TRY(OuterTransaction::begin(m_db));
    if (!partial_answer.empty()) {
        const types::RuvekRun current = TRY(run(run_id));
        json::Value metadata = json::Value::object();
        metadata["partial"] = true;
        if (const auto continued = TRY(continued_answer(current))) metadata["continues"] = *continued;
        TRY(insert_message(current.conversation_id, current.run_id, std::nullopt, "assistant", partial_answer, status,
                           metadata));
    }
    TRY(transition_run(run_id, status, std::nullopt, std::string(error_code), std::string(error_message)));
    TRY(receipt(run_id, std::nullopt, "run", status, summary, proof));
    TRY(set_run_exit_reason(run_id, exit_reason));
    TALIX_FAILPOINT("ruvek_store.run_end_written");
    types::RuvekRunOutcome out = TRY(outcome(run_id));
    TRY(transaction.commit());
    return out;
}

}  // namespace talix::ruvek::store
