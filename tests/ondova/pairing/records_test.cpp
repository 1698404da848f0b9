// The pure rules of pairing: setup codes, the session's JSON, the deep link,
// the phone-reachable base URL, the consume request's normalisation and
// checks, the callback and time rules, the peer error reduction and the
// replay hash.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/ids.h"
#include "common/rfc3339.h"
#include "ondova/pairing/bootstrap.h"
#include "ondova/pairing/consume_request.h"
#include "ondova/pairing/peer_error.h"
#include "ondova/pairing/request_auth.h"
#include "ondova/pairing/session.h"
#include "ondova/pairing/setup_code.h"
#include "fixture.h"

namespace talix::ondova::pairing {
namespace records_test {

using testing::Phone;
using testing::ready_server;

TEST(PairingSetupCode, GeneratedCodesUseTheAlphabetInThreeGroups) {
    const std::regex shape("^[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto code = generate_setup_code();
        const std::string text(code.reveal());
        ASSERT_TRUE(std::regex_match(text, shape)) << text;
        EXPECT_TRUE(valid_setup_code(text));
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(PairingSetupCode, ShapeCheckAcceptsAnyUpperCaseLetterOrDigit) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"ABCD-EFGH-JKLM", true},  {"IOIO-0101-ZZZZ", true}, {"ABCD-EFGH-JKL", false}, {"ABCD-EFGH-JKLMN", false},
        {"abcd-EFGH-JKLM", false}, {"ABCDE-FGH-JKLM", false}, {"ABCD EFGH JKLM", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(valid_setup_code(c.text), c.valid);
    }
}

TEST(PairingSession, JsonHasThirtyMembersInOrderAndTheDeepLinkEncodesTheBase) {
    OndovaPairingSessionRecord record{"account.42",
                                      "bootstrap.continuity.0123456789abcdef0123456789abcdef",
                                      "pending",
                                      std::string(64, 'a'),
                                      "https://10.213.0.1:8443",
                                      {{"lan", 10, "https://10.213.0.1:8443", true}},
                                      listener::ondova_default_sync_routes(),
                                      "2026-03-01T12:10:00Z",
                                      "2026-03-01T12:00:00Z",
                                      "2026-03-01T12:00:00Z"};
    identity::OndovaInstallationIdentity installation;
    installation.device_id = "device.talix.desktop.0123";
    const auto session = pairing_session_from_parts(record, "ABCD-EFGH-JKLM", installation, ready_server(), 1772367000123);
    std::vector<std::string> names;
    for (const auto& [name, value] : session.items()) names.push_back(name);
    const std::vector<std::string> expected = {
        "accountRef",  "sessionId",  "contract",   "contractVersion", "protocolId",       "version",
        "messageType", "status",     "setupCode",  "pairingUrl",      "deviceId",         "deviceName",
        "serverUrl",   "localhostUrl", "emulatorUrl", "lanUrls",       "allUrls",          "transports",
        "device",      "runtime",    "capabilities", "endpoints",     "syncRoutes",       "compactBootstrap",
        "qrPayload",   "qrPayloadText", "expiresAt", "expiresAtEpochMs", "createdAt",      "updatedAt"};
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(session["contractVersion"].is_number_integer());
    EXPECT_TRUE(session["expiresAtEpochMs"].is_number_integer());
    EXPECT_EQ(session["pairingUrl"], "https://10.213.0.1:8443/v1/continuity/pairing/consume");
    auto compact = json::write_compact(session["compactBootstrap"]);
    ASSERT_TRUE(compact);
    EXPECT_EQ(*compact,
              R"({"messageType":"bootstrap","protocolId":"corvantis.continuity.pairing.v1","setupCode":"ABCD-EFGH-JKLM","version":1})");
    EXPECT_EQ(*json::write_compact(session["qrPayload"]), *compact);
    EXPECT_EQ(session["qrPayloadText"],
              "ondova://pair/talix?protocolId=corvantis.continuity.pairing.v1&version=1&messageType=bootstrap"
              "&u=https%3A%2F%2F10.213.0.1%3A8443&c=ABCD-EFGH-JKLM");
}

TEST(PairingSession, ExpiryMillisecondsReadAnyOffset) {
    EXPECT_EQ(ondova_expires_at_epoch_ms("2026-03-01T14:00:00+02:00"), ondova_expires_at_epoch_ms("2026-03-01T12:00:00Z"));
    EXPECT_EQ(ondova_expires_at_epoch_ms("1970-01-01T00:00:01.2349Z"), 1234);
    EXPECT_EQ(ondova_expires_at_epoch_ms(""), 0);
    EXPECT_EQ(ondova_expires_at_epoch_ms("yesterday"), 0);
}

TEST(PairingBaseUrl, PhoneReachableRuleRefusesLoopbackAndLocalNames) {
    const struct {
        const char* text;
        const char* expected;  // nullptr: refused
    } cases[] = {
        {" https://phone.example.ts.net:8443/path?q=1#f/// ", "https://phone.example.ts.net:8443"},
        {"https://user@host.example/", "https://user@host.example"},
        {"https://[fd00::1]:8443", "https://[fd00::1]:8443"},
        {"https://HOST.Example:443/", "https://host.example"},
        {"http://host.example", nullptr},
        {"https://127.0.0.1:8443", nullptr},
        {"https://127.8.9.1", nullptr},
        {"https://0.0.0.0", nullptr},
        {"https://[::1]", nullptr},
        {"https://[::]", nullptr},
        {"https://LocalHost:8443", nullptr},
        {"https://app.localhost", nullptr},
        {"not a url", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = phone_reachable_https_base_url(c.text);
        if (c.expected) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, c.expected);
        } else {
            EXPECT_FALSE(got) << *got;
        }
    }
}

TEST(PairingBaseUrl, PrimaryUrlTakesTheFirstQualifyingTransportOrExplains) {
    auto server = ready_server();
    server.transports = {{"lan", 1, "https://127.0.0.1:8443", true},
                         {"lan", 2, "https://10.213.0.1:8443/x", false},
                         {"tailscale", 3, "https://desk.tail.ts.net/", true}};
    EXPECT_EQ(canonical_primary_url(server).value_or("<error>"), "https://desk.tail.ts.net");

    server.transports = {{"lan", 1, "https://127.0.0.1:8443", true}};
    EXPECT_EQ(canonical_primary_url(server).error(), QR_TRANSPORT_MISSING);
    server.repair = "transport_repair_required: start Serve";
    EXPECT_EQ(canonical_primary_url(server).error(), "transport_repair_required: start Serve");

    auto unverified = ready_server();
    unverified.phone_ready = false;
    EXPECT_EQ(canonical_primary_url(unverified).error(), QR_TRANSPORT_UNVERIFIED);
}

// ---------------------------------------------------------------- consume request

TEST(PairingConsumeRequest, NormalisationReadsTheWrappedFormAndTheQueryCode) {
    const Phone phone = Phone::make();
    const json::Value current = phone.consume_body("ABCD-EFGH-JKLM");

    json::Value wrapped = current;
    wrapped.erase("protocolId");
    wrapped.erase("version");
    wrapped.erase("messageType");
    wrapped.erase("setupCode");
    wrapped["contract"] = "corvantis.continuity.pairing.v1";
    wrapped["contractVersion"] = 1;
    wrapped["pair"] = json::Value{{"c", "  ABCD-EFGH-JKLM \n"}};
    auto read = parse_ondova_consume_request(wrapped, {});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->protocol_id, "corvantis.continuity.pairing.v1");
    EXPECT_EQ(read->version, 1);
    EXPECT_EQ(read->message_type, "consumeRequest");
    EXPECT_EQ(read->setup_code, "ABCD-EFGH-JKLM");
    EXPECT_TRUE(wrapped.contains("pair")) << "the caller's body is left as received";

    json::Value no_code = current;
    no_code.erase("setupCode");
    no_code["code"] = "BODY-BODY-BODY";
    auto from_query = parse_ondova_consume_request(no_code, {{"c", "QERY-QERY-QERY"}});
    ASSERT_TRUE(from_query) << from_query.error();
    EXPECT_EQ(from_query->setup_code, "QERY-QERY-QERY");
    auto body_first = parse_ondova_consume_request(current, {{"c", "QERY-QERY-QERY"}});
    ASSERT_TRUE(body_first);
    EXPECT_EQ(body_first->setup_code, "ABCD-EFGH-JKLM");
}

TEST(PairingConsumeRequest, NormalisationAndStrictReadRefusals) {
    const Phone phone = Phone::make();
    const json::Value base = phone.consume_body("ABCD-EFGH-JKLM");
    const auto with = [&](auto change) {
        json::Value body = base;
        change(body);
        return body;
    };
    const struct {
        const char* name;
        json::Value body;
        const char* error_prefix;
    } cases[] = {
        {"array body", json::Value::array({base}), "invalid_pairing_request: consume body must be a JSON object"},
        {"string body", json::Value("x"), "invalid_pairing_request: consume body must be a JSON object"},
        {"no code anywhere", with([](json::Value& b) { b.erase("setupCode"); }),
         "invalid_pairing_request: setupCode is required for pairing"},
        {"blank alias only", with([](json::Value& b) { b.erase("setupCode"); b["c"] = "   "; }),
         "invalid_pairing_request: setupCode is required for pairing"},
        {"wrapper with another member",
         with([](json::Value& b) { b["pairing"] = json::Value{{"code", "ABCD-EFGH-JKLM"}, {"token", "x"}}; }),
         "invalid_pairing_request: legacy pairing wrapper contains unsupported fields"},
        {"empty wrapper", with([](json::Value& b) { b["pairing"] = json::Value::object(); }),
         "invalid_pairing_request: legacy pairing wrapper contains unsupported fields"},
        {"wrapper as text", with([](json::Value& b) { b["pair"] = "ABCD-EFGH-JKLM"; }),
         "invalid_pairing_request: legacy pairing wrapper contains unsupported fields"},
        {"protocolId and contract", with([](json::Value& b) { b["contract"] = "x"; }),
         "invalid_pairing_request: consume payload does not match v1: "},
        {"version as text", with([](json::Value& b) { b["version"] = "1"; }),
         "invalid_pairing_request: consume payload does not match v1: "},
        {"version 1.0", with([](json::Value& b) { b["version"] = 1.0; }),
         "invalid_pairing_request: consume payload does not match v1: "},
        {"setupCode as number", with([](json::Value& b) { b["setupCode"] = 5; }),
         "invalid_pairing_request: consume payload does not match v1: "},
        {"proof of three elements", with([](json::Value& b) { b["proof"] = {"Ed25519", "k", "c"}; }),
         "invalid_pairing_request: consume payload does not match v1: "},
        {"unknown member", with([](json::Value& b) { b["extra"] = true; }),
         "invalid_pairing_request: consume payload does not match v1: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse_ondova_consume_request(c.body, {});
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with(c.error_prefix)) << read.error();
        EXPECT_EQ(read.error().find("ABCD-EFGH-JKLM"), std::string::npos) << "the code never reaches an error";
    }
    auto both = parse_ondova_consume_request(with([](json::Value& b) { b["contract"] = "x"; }), {});
    EXPECT_NE(both.error().find("contract"), std::string::npos) << both.error();
    auto positional = parse_ondova_consume_request(with([](json::Value& b) { b["proof"] = {"Ed25519", "k", "c"}; }), {});
    EXPECT_NE(positional.error().find("struct OndovaPairingProof with 4 elements"), std::string::npos)
        << positional.error();
}

// Each row breaks one member of a valid request; the checks run in order
// and the first failure decides.
TEST(PairingConsumeRequest, ChecksRunInOrderWithTheirExactTexts) {
    const Phone phone = Phone::make();
    auto read = parse_ondova_consume_request(phone.consume_body("ABCD-EFGH-JKLM"), {});
    ASSERT_TRUE(read) << read.error();
    const OndovaConsumeRequest base = *read;
    ASSERT_TRUE(check_consume_request(base)) << check_consume_request(base).error();
    const auto thumb_of = [](std::string_view value) {
        auto bytes = identity::decode_ondova_base64url(value);
        return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    };
    const std::string short_key = talix::crypto::base64url_encode(std::string(31, 'k'));
    const std::string identity_point = talix::crypto::base64url_encode(std::string("\x01") + std::string(31, '\0'));
    using Change = std::function<void(OndovaConsumeRequest&)>;
    const struct {
        const char* name;
        Change change;
        const char* error;
    } cases[] = {
        {"protocol", [](auto& r) { r.protocol_id = "corvantis.continuity.pairing.v2"; },
         "unsupported_protocol: expected corvantis.continuity.pairing.v1"},
        {"version 2", [](auto& r) { r.version = 2; }, "unsupported_protocol_version: pairing version must be 1"},
        {"message type", [](auto& r) { r.message_type = "bootstrap"; },
         "invalid_pairing_request: messageType must be consumeRequest"},
        {"consume id", [](auto& r) { r.consume_id = "Consume"; },
         "invalid_pairing_request: consumeId or setupCode format is invalid"},
        {"setup code", [](auto& r) { r.setup_code = "abcd-efgh-jklm"; },
         "invalid_pairing_request: consumeId or setupCode format is invalid"},
        {"device product", [](auto& r) { r.device.product = "talix"; },
         "invalid_device_metadata: device identity does not match pairing v1"},
        {"display name of 81", [](auto& r) { r.device.display_name = std::string(81, 'n'); },
         "invalid_device_metadata: device identity does not match pairing v1"},
        {"padded key", [](auto& r) { r.device.public_key.value += "="; },
         "invalid_device_metadata: public key encoding is invalid"},
        {"31-byte key", [&](auto& r) { r.device.public_key.value = short_key; r.device.public_key.thumbprint = thumb_of(short_key); },
         "invalid_device_metadata: public key thumbprint is invalid"},
        {"upper-case thumbprint",
         [](auto& r) { for (char& c : r.device.public_key.thumbprint) c = static_cast<char>(std::toupper(c)); },
         "invalid_device_metadata: public key thumbprint is invalid"},
        {"small-order key", [&](auto& r) { r.device.public_key.value = identity_point; r.device.public_key.thumbprint = thumb_of(identity_point); },
         "invalid_device_metadata: public key is not a usable Ed25519 key"},
        {"runtime kind", [](auto& r) { r.runtime.runtime_kind = "android"; },
         "invalid_runtime_metadata: runtime identity does not match pairing v1"},
        {"repeated agent", [](auto& r) { r.runtime.agent_ids.push_back(r.runtime.agent_ids[0]); },
         "invalid_runtime_metadata: runtime identity does not match pairing v1"},
        {"runtime capability", [](auto& r) { r.runtime.capabilities.push_back("sync.everything"); },
         "capability_mismatch: unsupported capability sync.everything"},
        {"no capability", [](auto& r) { r.requested_capabilities.clear(); },
         "capability_mismatch: at least one capability is required"},
        {"repeated capability", [](auto& r) { r.requested_capabilities = {"sync.push", "sync.push"}; },
         "capability_mismatch: capabilities must be unique"},
        {"capital capability", [](auto& r) { r.requested_capabilities = {"sync.push", "Sync.Pull"}; },
         "capability_mismatch: unsupported capability Sync.Pull"},
        {"not advertised", [](auto& r) { r.requested_capabilities = {"sync.blob"}; },
         "capability_mismatch: requested capability is not advertised by the runtime"},
        {"proof key id", [](auto& r) { r.proof.key_id = "key.other"; }, "invalid_pairing_proof: proof key binding is invalid"},
        {"proof algorithm", [](auto& r) { r.proof.algorithm = "ES256"; }, "invalid_pairing_proof: proof key binding is invalid"},
        {"challenge starts with a digit", [](auto& r) { r.proof.challenge_id = "1challenge"; },
         "invalid_pairing_proof: proof key binding is invalid"},
        {"challenge with a capital", [](auto& r) { r.proof.challenge_id = "challengeX"; },
         "invalid_pairing_proof: proof key binding is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OndovaConsumeRequest request = base;
        c.change(request);
        auto checked = check_consume_request(request);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.error);
    }
}

TEST(PairingConsumeRequest, RuntimeVersionStrings) {
    const struct {
        const char* version;
        bool valid;
    } cases[] = {{"1.2.3", true},  {"1.2.3-beta.1", true}, {"10.0.0+build", true}, {"1.2", false},
                 {"1.2.3-", false}, {"1.2.3-Beta", false}, {"v1.2.3", false},      {"1.2.3-rc+1", false},
                 {"1..3", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(valid_runtime_version(c.version), c.valid);
    }
}

TEST(PairingConsumeRequest, CallbackUrlIsAnHttpBaseDistinctFromThisDesktop) {
    const auto server = ready_server();
    const struct {
        const char* text;
        const char* expected;  // normalised callback, "" for none, or the error
        bool ok;
    } cases[] = {
        {"", "", true},
        {"   ", "", true},
        {"http://192.168.1.20:7788/", "http://192.168.1.20:7788", true},
        {"https://Phone.Example:443/", "https://phone.example", true},
        {"http://user@192.168.1.20/", "invalid_peer_callback: callback must be an HTTP(S) base URL without credentials, query, fragment, or path", false},
        {"http://192.168.1.20/sync", "invalid_peer_callback: callback must be an HTTP(S) base URL without credentials, query, fragment, or path", false},
        {"http://192.168.1.20/?q", "invalid_peer_callback: callback must be an HTTP(S) base URL without credentials, query, fragment, or path", false},
        {"ftp://192.168.1.20/", "invalid_peer_callback: callback must be an HTTP(S) base URL without credentials, query, fragment, or path", false},
        {"http://", "invalid_peer_callback: callback URL is invalid", false},
        {"https://10.213.0.1:8443/", "invalid_peer_callback: callback URL must be distinct from this desktop", false},
        {"HTTP://127.0.0.1:1456", "invalid_peer_callback: callback URL must be distinct from this desktop", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = validate_peer_callback_url(std::string(c.text), server);
        ASSERT_EQ(static_cast<bool>(got), c.ok) << (got ? got->value_or("") : got.error());
        if (c.ok) {
            EXPECT_EQ(got->value_or(""), c.expected);
        } else {
            EXPECT_EQ(got.error(), c.expected);
        }
    }
    EXPECT_FALSE(*validate_peer_callback_url(std::nullopt, server));
}

TEST(PairingConsumeRequest, RequestTimeWindowIsInclusive) {
    OndovaPairingSessionRecord bootstrap;
    bootstrap.created_at = "2026-03-01T12:00:00Z";
    bootstrap.expires_at = "2026-03-01T12:10:00Z";
    const auto now = *common::parse_rfc3339("2026-03-01T12:05:00Z");
    const struct {
        const char* requested_at;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"2026-03-01T11:55:00Z", nullptr},
        {"2026-03-01T11:54:59Z", "invalid_pairing_request: requestedAt is outside the bootstrap window"},
        {"2026-03-01T11:54:59.999Z", "invalid_pairing_request: requestedAt is outside the bootstrap window"},
        {"2026-03-01T14:10:00+02:00", nullptr},
        {"2026-03-01T12:10:00Z", nullptr},
        {"2026-03-01T12:10:01Z", "invalid_pairing_request: requestedAt is outside the bootstrap window"},
        {"2026-03-01 12:00", "invalid_pairing_request: requestedAt must be RFC3339"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested_at);
        auto checked = validate_consume_request_time(c.requested_at, bootstrap, now);
        if (c.error) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        } else {
            EXPECT_TRUE(checked) << checked.error();
        }
    }
    // now + 300 s bounds a request before the expiry does.
    const auto early = *common::parse_rfc3339("2026-03-01T12:01:00Z");
    EXPECT_TRUE(validate_consume_request_time("2026-03-01T12:06:00Z", bootstrap, early));
    EXPECT_FALSE(validate_consume_request_time("2026-03-01T12:06:01Z", bootstrap, early));
    bootstrap.created_at = "bad";
    EXPECT_EQ(validate_consume_request_time("2026-03-01T12:00:00Z", bootstrap, now).error(),
              "pairing_repair_required: bootstrap creation time is invalid");
}

// ---------------------------------------------------------------- peer error

TEST(PairingPeerError, TextIsReducedToCodeAndRedactedBoundedDetail) {
    const std::string setup_code = "QRST-UVWX-YZ23";
    // Words of four letters: 48 of them and their spaces make 240 characters.
    std::string words_240;
    for (int i = 0; i < 48; ++i) words_240 += "abcd ";
    const std::string long_detail = words_240 + "x";
    const std::string exact_detail = words_240.substr(0, 235) + "abcde";
    const struct {
        std::string text;
        std::optional<std::string> device;
        std::string code;
        std::string detail;
        std::optional<std::string> stored_device;
    } cases[] = {
        {"pairing_code_invalid: setup code is invalid, expired, or already removed", "  device.ondova.phone.one ",
         "pairing_code_invalid", "setup code is invalid, expired, or already removed", "device.ondova.phone.one"},
        {"Two words: detail", std::nullopt, "peer_request_rejected", "Two words: detail", std::nullopt},
        {": after colon", std::nullopt, "peer_request_rejected", "after colon", std::nullopt},
        {"ab: short", std::nullopt, "peer_request_rejected", "ab: short", std::nullopt},
        {"1abc: digit", std::nullopt, "peer_request_rejected", "1abc: digit", std::nullopt},
        {"  \n ", std::nullopt, "peer_request_rejected", "No further detail was returned to the phone.", std::nullopt},
        {"bad: code (" + setup_code + "), then", std::string(129, 'd'), "bad", "code [REDACTED] then", std::nullopt},
        {"bad: hash " + std::string(64, 'a') + " token " + std::string(43, 'T') + ", keep " + std::string(23, 'k'),
         "has/slash", "bad", "hash [REDACTED] token [REDACTED] keep " + std::string(23, 'k'), std::nullopt},
        {"bad: line\n\nbreaks   collapse", "has space", "bad", "line breaks collapse", std::nullopt},
        // Regression: our own reason codes were redacted as secret-shaped
        // words, so the phone link showed "[REDACTED]" for the reason.
        {"vault_continuity_export: vault_provider_metadata_requires_repair", std::nullopt, "vault_continuity_export",
         "vault_provider_metadata_requires_repair", std::nullopt},
        {"bad: key sk_live_4eC39HqLyjWDarjtT1zdp7dc or " + std::string(30, 'q') + " or abc__def_ghijklmnopqrstuvwxyz",
         std::nullopt, "bad", "key [REDACTED] or [REDACTED] or [REDACTED]", std::nullopt},
        {"bad: " + long_detail, std::nullopt, "bad", words_240 + "...", std::nullopt},
        {"bad: " + exact_detail, std::nullopt, "bad", exact_detail, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto slot = reduce_ondova_peer_error(
            c.text, c.device ? std::optional<std::string_view>(*c.device) : std::nullopt);
        EXPECT_EQ(slot.code, c.code);
        EXPECT_EQ(slot.detail, c.detail);
        EXPECT_EQ(slot.device_id, c.stored_device);
    }
}

TEST(PairingPeerError, PairingValuesHaveSensitiveMembersRedacted) {
    const json::Value value = {{"setup_code", "ABCD-EFGH-JKLM"},
                               {"Access-Token", {{"value", "x"}}},
                               {"note", "token ABCD-EFGH-JKLM"},
                               {"tokens", "plural stays"},
                               {"nested", {{"list", {{{"PrivateKey", 5}}, 1}}}}};
    const json::Value expected = {{"setup_code", "[REDACTED]"},
                                  {"Access-Token", "[REDACTED]"},
                                  {"note", "token ABCD-EFGH-JKLM"},
                                  {"tokens", "plural stays"},
                                  {"nested", {{"list", {{{"PrivateKey", "[REDACTED]"}}, 1}}}}};
    EXPECT_EQ(redact_ondova_pairing_value(value), expected);
}

// ---------------------------------------------------------------- replay hash

TEST(PairingReplayHash, CoversWhatIsAskedButNotWhenItWasSigned) {
    const json::Value body = {{"accountRef", "account.42"}, {"events", {1, 2}}};
    const auto hash = [&](std::string_view method, std::string_view path, std::string_view key,
                          const std::optional<std::string>& idempotency, const json::Value& b) {
        auto h = ondova_v1_request_replay_hash(method, path, "session.a", key, "request.a", idempotency, b);
        EXPECT_TRUE(h) << h.error();
        return h.value_or("");
    };
    const std::string base = hash("POST", "/v1/continuity/sync/push", "key.a", std::nullopt, body);
    EXPECT_TRUE(base.starts_with("logical-v2:"));
    EXPECT_EQ(base.size(), 11u + 64u);
    EXPECT_EQ(hash("post", "/v1/continuity/sync/push", "key.a", std::nullopt, body), base);
    auto reordered = json::parse_strict(R"({ "events": [1, 2], "accountRef": "account.42" })");
    EXPECT_EQ(hash("POST", "/v1/continuity/sync/push", "key.a", std::nullopt, *reordered), base);
    EXPECT_NE(hash("POST", "/v1/continuity/sync/pull", "key.a", std::nullopt, body), base);
    EXPECT_NE(hash("POST", "/v1/continuity/sync/push", "key.b", std::nullopt, body), base);
    EXPECT_NE(hash("POST", "/v1/continuity/sync/push", "key.a", std::string(""), body), base);
    EXPECT_EQ(hash("POST", "/v1/continuity/sync/push", "key.a", std::string("  "), body),
              hash("POST", "/v1/continuity/sync/push", "key.a", std::string(""), body));
    EXPECT_NE(hash("POST", "/v1/continuity/sync/push", "key.a", std::nullopt, json::Value{{"accountRef", "account.42"}}),
              base);
}

}  // namespace records_test
}  // namespace talix::ondova::pairing
