// Test helper: queues one reply into conversation.phone on stream.phone of
// the workspace database named by argv[1] under the idempotency key argv[2],
// with this installation's identity and the keys of the OS keyring of its
// environment. It links the failpoint variant of the messages library, so
// TALIX_FAILPOINT can stop it inside the queue's transaction. Prints the
// item's receipt id; exit 1 with the error on stderr.
#include <cstdio>

#include "accounts/account_authority.h"
#include "ondova/continuity_bridge.h"
#include "ondova/messages/queue.h"
#include "storage/sqlite.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc != 3) return 2;
    auto db = storage::Connection::open(argv[1]);
    if (!db || !db->apply_recipe()) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    auto signing = ondova::bridge::load_bridge_signing(*db);
    auto authority = accounts::authority::active(*db);
    if (!signing || !authority) {
        std::fprintf(stderr, "%s\n", signing ? authority.error().c_str() : signing.error().c_str());
        return 1;
    }
    ondova::messages::OndovaOutboundMessageInput input;
    input.conversation_id = "conversation.phone";
    input.stream_id = "stream.phone";
    input.text = "Reply that survives a crash";
    input.idempotency_key = argv[2];
    auto item = ondova::messages::queue_ondova_messages_outbound_under_authority_with_status(
        *db, std::move(input), signing->identity, signing->key, *authority, "queued", true);
    if (!item) {
        std::fprintf(stderr, "%s\n", item.error().c_str());
        return 1;
    }
    std::printf("%s\n", item->receipt_id.c_str());
    return 0;
}
