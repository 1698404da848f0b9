// Fuzzes the body of the phone's dispatch pull as the listener hands it
// over: the bytes are read as JSON (anything else is dropped, as the
// listener refuses it), then checked for account "account.42".
// Properties: a refusal is one of the pull's two body sentences and only
// for a body whose protocol, account or agent list breaks its rule; an
// accepted body's agent set holds exactly its agent list's texts; receipts
// are at most 32, each with a text request id and one of the four states
// the phone may report, and a refused receipt list leaves none behind.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "ondova/message_dispatch.h"
#include "ondova/message_dispatch/pull.h"

namespace {

using talix::json::Value;
namespace dispatch = talix::ondova::message_dispatch;

constexpr std::string_view ACCOUNT = "account.42";

bool text_is(const Value& body, const char* name, std::string_view expected) {
    if (!body.is_object()) return false;
    const auto found = body.find(name);
    return found != body.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using talix::fuzz::check;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto body = talix::json::parse_strict(bytes);
    if (!body) return 0;
    const auto read = dispatch::read_dispatch_pull_body(*body, ACCOUNT);

    const bool addressed = text_is(*body, "protocolId", dispatch::DISPATCH_PROTOCOL_ID) &&
                           text_is(*body, "accountRef", ACCOUNT);
    const auto agents = body->is_object() ? body->find("agentIds") : body->end();
    const bool listed = body->is_object() && agents != body->end() && agents->is_array() &&
                        agents->size() <= dispatch::PULL_MAX_AGENTS;
    if (!read) {
        check(read.error() == dispatch::PULL_PROTOCOL_MISMATCH || read.error() == dispatch::PULL_AGENT_LIST_REQUIRED,
              "a refused body gets one of the two body sentences");
        check(read.error() == dispatch::PULL_PROTOCOL_MISMATCH ? !addressed : addressed && !listed,
              "the protocol and account are checked before the agent list");
        return 0;
    }
    check(addressed && listed, "only a body that keeps the rules is read");
    std::set<std::string> expected;
    for (const auto& agent : *agents)
        if (agent.is_string()) expected.insert(agent.get<std::string>());
    check(read->agents == expected, "the agent set is the list's texts");
    check(read->receipts.size() <= dispatch::PULL_MAX_RECEIPTS, "at most 32 receipts");
    if (read->receipts_refusal) {
        check(read->receipts.empty(), "a refused receipt list leaves no receipt");
        const std::string& refusal = *read->receipts_refusal;
        check(refusal == dispatch::PULL_TOO_MANY_RECEIPTS || refusal == dispatch::RECEIPT_LACKS_REQUEST ||
                  refusal == dispatch::RECEIPT_STATE_INVALID,
              "a receipt refusal is one of the three sentences");
    }
    for (const auto& receipt : read->receipts) {
        check(receipt.state == "accepted" || receipt.state == "completed" || receipt.state == "failed" ||
                  receipt.state == "blocked",
              "a receipt's state is one the phone may report");
    }
    return 0;
}
