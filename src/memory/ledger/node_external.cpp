// Capture of the preferences outside agents relay, through the strict gate.
#include "memory/ledger/store.h"
#include "memory/node/external.h"

namespace talix::memory::ledger {

Result<node::NodeCaptureResult> MemoryStore::capture_external_node_memory(const node::NodeCaptureInput& input,
                                                                          const cipher::MemoryFieldCipher* cipher) {
    auto candidate = node::detect_external_agent_capture_candidate(input.text, input.labels);
    if (!candidate) return node_skip(input, node::EXTERNAL_GATE_REJECTED);
    candidate->source_agent = input.agent_id;
    return write_node_candidate(input, *candidate, cipher);
}

}  // namespace talix::memory::ledger
