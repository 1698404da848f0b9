// Test helper: projects one phone message event ("event.crash", message
// "msg.crash") into the workspace database named by argv[1], inside BEGIN
// IMMEDIATE with a COMMIT at the end, as the ledger's push does; the keys come
// from the OS keyring of its environment. It links the failpoint variant of
// the projection library, so TALIX_FAILPOINT can stop it between the entity
// row and the domain write. Exit 0 on success, 1 with the error on stderr.
#include <cstdio>
#include <string>

#include "envelope_fixture.h"
#include "ondova/projection/projection.h"
#include "storage/sqlite.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc != 2) return 2;
    auto db = storage::Connection::open(argv[1]);
    if (!db || !db->apply_recipe()) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    auto e = ondova::ledger::testing::sample_envelope(1);
    e.event_id = "event.crash";
    e.entity_id = "msg.crash";
    e.payload.domain = "conversations.messages";
    e.payload.event_type = "message.created";
    e.payload.entity_id = "msg.crash";
    e.payload.data = json::Value{{"messageId", "msg.crash"}, {"conversationId", "conv.crash"}, {"text", "hello"}};
    ondova::ledger::testing::seal(e, ondova::ledger::testing::test_seed());
    Result<void> done = db->exec("BEGIN IMMEDIATE");
    if (done) {
        auto projected = ondova::communications::apply_continuity_projection(*db, e);
        done = projected ? db->exec("COMMIT") : Result<void>(fail(projected.error()));
    }
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
