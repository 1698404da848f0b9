// Fuzz target: the account service's answer to a doorbell ring, read and
// checked by the doorbell (ondova/outbound/doorbell.h).
//
// Input: byte 0 chooses the HTTP status (a row of STATUSES), the rest is the
// reply's body. Properties: an accepted receipt passed all nine checks, so
// its identifiers are doorbell-safe, it echoes the ring's id, says
// "received", claims no delivery, has an RFC 3339 time and a dispatch
// status of 1 to 160 bytes; written again as JSON it reads back the same;
// every refusal is one of the doorbell's fixed sentences.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "common/rfc3339.h"
#include "fuzz_support.h"
#include "ondova/outbound/doorbell.h"

namespace {

namespace outbound = talix::ondova::outbound;
using talix::fuzz::check;

constexpr std::uint16_t STATUSES[] = {200, 201, 204, 299, 301, 302, 400, 401, 404, 418, 429, 500, 503, 599, 100, 0};
constexpr std::string_view ID = "doorbell.talix.0123456789abcdef0123456789abcdef01234567";

bool known_refusal(const std::string& error) {
    if (error.starts_with("continuity doorbell was rejected (")) return error.ends_with(")");
    for (std::string_view sentence :
         {outbound::DOORBELL_MALFORMED_RECEIPT, outbound::DOORBELL_IDEMPOTENCY_MISMATCH,
          outbound::DOORBELL_STATUS_NOT_RECEIVED, outbound::DOORBELL_FALSE_DELIVERY,
          outbound::DOORBELL_RECEIPT_TIME_INVALID, outbound::DOORBELL_DISPATCH_STATUS_INVALID,
          std::string_view("continuity doorbell receipt_id is invalid"),
          std::string_view("continuity doorbell client_doorbell_id is invalid")})
        if (error == sentence) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint16_t status = STATUSES[data[0] % std::size(STATUSES)];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

    auto receipt = outbound::AuthenticatedPeerSyncDoorbell::validate_receipt(ID, {status, std::string(body)});
    if (!receipt) {
        check(known_refusal(receipt.error()), "a refusal is one of the doorbell's sentences");
        return 0;
    }
    check(status >= 200 && status <= 299, "only a 2xx status carries a receipt");
    check(outbound::is_doorbell_safe_identifier(receipt->receipt_id), "receipt id is doorbell-safe");
    check(receipt->client_doorbell_id == ID, "the receipt echoes the ring");
    check(receipt->status == "received", "status is received");
    check(!receipt->delivery_acknowledged, "no delivery claimed");
    check(talix::common::parse_rfc3339_instant(receipt->received_at).has_value(), "received_at is RFC 3339");
    check(!receipt->dispatch_status.empty() && receipt->dispatch_status.size() <= 160, "dispatch status bounded");

    talix::json::Value written{{"receipt_id", receipt->receipt_id},
                               {"client_doorbell_id", receipt->client_doorbell_id},
                               {"status", receipt->status},
                               {"received_at", receipt->received_at},
                               {"duplicate", receipt->duplicate},
                               {"coalesced", receipt->coalesced},
                               {"dispatch_status", receipt->dispatch_status},
                               {"delivery_acknowledged", receipt->delivery_acknowledged}};
    auto text = talix::json::write_compact(written);
    check(text.has_value(), "an accepted receipt writes");
    auto again = outbound::parse_peer_sync_receipt(*text);
    check(again.has_value(), "a written receipt reads again");
    check(again->receipt_id == receipt->receipt_id && again->received_at == receipt->received_at &&
              again->dispatch_status == receipt->dispatch_status && again->duplicate == receipt->duplicate &&
              again->coalesced == receipt->coalesced,
          "a written receipt reads back the same");
    return 0;
}
