// Appends one event for account.7 into the database file argv[1]: the work id
// argv[2], the key argv[3] and the body text argv[4]. Run by the crash test
// with a failpoint of the append armed.
#include <cstdio>

#include "storage/sqlite.h"
#include "zurirorer/ledger.h"
#include "zurirorer/schema.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    using namespace talix;
    auto db = storage::Connection::open(argv[1]);
    if (!db || !db->apply_recipe()) return 3;
    if (!zurirorer::initialize_schema(*db)) return 4;
    auto body = zurirorer::read_body_text(argv[4]);
    if (!body) return 5;
    const zurirorer::AppendWorkEventRequest request{argv[2], argv[3], std::nullopt, "actor", std::move(*body)};
    auto appended =
        zurirorer::append_work_event(*db, "account.7", request, zurirorer::EventAuthorityKind::runtime_observer, "actor");
    if (!appended) {
        std::fprintf(stderr, "%s\n", appended.error().c_str());
        return 1;
    }
    std::printf("%s\n", appended->event.event_id.c_str());
    return 0;
}
