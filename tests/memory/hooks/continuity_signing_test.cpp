// Signing of memory continuity events: the context reader, ownership and
// preparation checks in their order with their sentences, golden signing
// bytes and content hash, and signatures checked by OpenSSL's and Node's own
// Ed25519 verifiers run as child processes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/canonical_json.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "dispatcher/record_codec.h"
#include "memory/hooks/continuity_signing.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace talix::memory::hooks {
namespace continuity_signing_test {

// RFC 8032 section 7.1, test 1: the seed and its public key.
constexpr std::string_view RFC_SEED_HEX = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view RFC_PUBLIC_HEX = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

crypto::Bytes from_hex(std::string_view hex) {
    crypto::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

types::MemoryRecord record() {
    auto read = dispatcher::read_text<types::MemoryRecord>(
        R"({"memoryId":"memory.fact.one","kind":"journal","title":"Prefers tea","markdown":"Drinks tea",)"
        R"("data":{"key":"drink"},"fieldClassification":"standard","tags":["drinks"],"links":[],)"
        R"("projectId":null,"threadId":null,"provenance":{"sourceKind":"talix_desktop_operator",)"
        R"("sourceId":"account.42","originAgentId":"agent.writer","originDeviceId":"device.desk",)"
        R"("capturedAt":"2025-05-01T10:00:00Z","evidenceRefs":[]},"confidence":1.0,"freshUntil":null,)"
        R"("assertionState":"active","correctionOf":null,"revision":2,"tombstone":false,)"
        R"("hlc":{"wallTime":"2025-05-01T10:00:00Z","counter":3,"nodeId":"device.desk"},)"
        R"("originDeviceId":"device.desk","eventId":"event.memory.one","contentHash":"abc",)"
        R"("createdAt":"2025-05-01T09:00:00Z","updatedAt":"2025-05-01T10:00:00Z"})");
    EXPECT_TRUE(read) << read.error();
    return read.value_or(types::MemoryRecord{});
}

MemoryContinuityEvent event_of(const types::MemoryRecord& r) {
    auto built = MemoryContinuityEvent::from_record(r, OPERATION_UPSERTED);
    EXPECT_TRUE(built) << built.error();
    return built.value_or(MemoryContinuityEvent{});
}

MemoryContinuitySigningContext context() {
    return MemoryContinuitySigningContext{"account.42",   "stream.memory.account.42.device.desk", 7, "runtime.desk",
                                          "corr.one",     "cause.one",                            std::nullopt};
}

// The signed bytes, checked against Python's json.dumps(sort_keys=True,
// separators=(",", ":"), ensure_ascii=False) of the same envelope.
constexpr std::string_view GOLDEN_SIGNING_BYTES =
    R"({"causationId":"cause.one","correlationId":"corr.one","entityId":"memory.fact.one",)"
    R"("eventId":"event.memory.one","hlc":{"counter":3,"nodeId":"device.desk","wallTime":"2025-05-01T10:00:00Z"},)"
    R"("integrity":{"contentHash":"CONTENT","hashAlgorithm":"sha256","previousEventHash":null},)"
    R"("occurredAt":"2025-05-01T10:00:00Z","origin":{"accountRef":"account.42","deviceId":"device.desk",)"
    R"("product":"talix","runtimeId":"runtime.desk"},"payload":{"data":{"assertionState":"active",)"
    R"("canonicalKind":"journal","confidence":1.0,"createdAt":"2025-05-01T09:00:00Z",)"
    R"("data":{"key":"drink","sourceAgent":"agent.writer"},"kind":"note","links":[],"markdown":"Drinks tea",)"
    R"("memoryId":"memory.fact.one","provenance":{"capturedAt":"2025-05-01T10:00:00Z","evidenceRefs":[],)"
    R"("originAgentId":"ruvek","originDeviceId":"device.desk","sourceId":"account.42",)"
    R"("sourceKind":"talix_desktop_operator"},"tags":["drinks"],"title":"Prefers tea",)"
    R"("updatedAt":"2025-05-01T10:00:00Z"},"domain":"memory","entityId":"memory.fact.one",)"
    R"("eventType":"memory.upserted"},"revision":2,"streamId":"stream.memory.account.42.device.desk",)"
    R"("streamSequence":7,"tombstone":false})";
constexpr std::string_view GOLDEN_CONTENT_HASH =
    "20507863cc8bb0dd31e477af37794ade635e006725336f0b86188c04a4b41dee";

std::string golden_bytes() {
    std::string bytes(GOLDEN_SIGNING_BYTES);
    bytes.replace(bytes.find("CONTENT"), 7, GOLDEN_CONTENT_HASH);
    return bytes;
}

SignedMemoryContinuityEnvelope sign(const MemoryContinuityEvent& event, MemoryContinuitySigningContext ctx) {
    auto request = prepare_signing_request(event, std::move(ctx));
    EXPECT_TRUE(request) << request.error();
    if (!request) return {};
    auto signed_envelope = std::move(*request).sign_with_ed25519("key.desk", from_hex(RFC_SEED_HEX));
    EXPECT_TRUE(signed_envelope) << signed_envelope.error();
    return signed_envelope.value_or(SignedMemoryContinuityEnvelope{});
}

TEST(MemoryContinuitySigning, GoldenSigningBytesAndContentHash) {
    auto request = prepare_signing_request(event_of(record()), context());
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->integrity.content_hash, GOLDEN_CONTENT_HASH);
    EXPECT_EQ(request->signing_bytes, golden_bytes());
    EXPECT_FALSE(request->integrity.previous_event_hash.has_value());

    // The content hash covers the same text without "integrity".
    auto without = json::parse_strict(request->signing_bytes);
    ASSERT_TRUE(without);
    without->erase("integrity");
    EXPECT_EQ(crypto::sha256_hex(json::canonical_json(*without).value()), GOLDEN_CONTENT_HASH);
}

TEST(MemoryContinuitySigning, SignedEnvelopeHasFourteenMembersInOrderAndIsDeterministic) {
    const auto first = sign(event_of(record()), context());
    const auto second = sign(event_of(record()), context());
    auto first_text = to_text(first);
    ASSERT_TRUE(first_text) << first_text.error();
    EXPECT_EQ(*first_text, to_text(second).value());

    auto ordered = json::Ordered::parse(*first_text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"eventId", "streamId", "streamSequence", "hlc", "occurredAt",
                                              "entityId", "revision", "tombstone", "origin", "correlationId",
                                              "causationId", "payload", "integrity", "signature"}));
    EXPECT_TRUE(ordered["integrity"]["previousEventHash"].is_null());
    EXPECT_EQ(ordered["signature"]["algorithm"], "Ed25519");
    EXPECT_EQ(ordered["signature"]["keyId"], "key.desk");
    const std::string value = ordered["signature"]["value"];
    EXPECT_EQ(value.size(), 86u);
    EXPECT_EQ(value.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(crypto::base64url_decode(value).value().size(), 64u);

    // The value form is the same envelope, and the signed bytes are its
    // canonical JSON without "signature".
    json::Value plain = to_value(first);
    EXPECT_EQ(plain, json::Value::parse(*first_text));
    plain.erase("signature");
    EXPECT_EQ(json::canonical_json(plain).value(), golden_bytes());
}

TEST(MemoryContinuitySigning, SignatureVerifiesWithOpenSslAndNode) {
    auto dir = talix::test::TempDir::create("continuity-signing");
    ASSERT_TRUE(dir) << dir.error();
    const auto signed_envelope = sign(event_of(record()), context());
    const std::string message = golden_bytes();
    const auto signature = crypto::base64url_decode(signed_envelope.signature.value).value();
    // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix.
    crypto::Bytes der = from_hex("302a300506032b6570032100");
    const auto public_key = from_hex(RFC_PUBLIC_HEX);
    const auto derived = crypto::ed25519_public_key(from_hex(RFC_SEED_HEX));
    ASSERT_TRUE(derived) << derived.error();
    ASSERT_EQ(crypto::Bytes(derived->begin(), derived->end()), public_key);
    der.insert(der.end(), public_key.begin(), public_key.end());
    const std::string pem = "-----BEGIN PUBLIC KEY-----\n" + crypto::base64_encode(crypto::ByteView(der)) +
                            "\n-----END PUBLIC KEY-----\n";
    ASSERT_TRUE(dir->write_file("pub.pem", pem));
    ASSERT_TRUE(dir->write_file("message", message));
    ASSERT_TRUE(dir->write_file("signature", crypto::as_text(crypto::ByteView(signature))));
    const std::string tampered = message.substr(0, message.size() - 6) + "true}";
    ASSERT_TRUE(dir->write_file("tampered", tampered));

    for (const auto& [file, expect_ok] : {std::pair{"message", true}, std::pair{"tampered", false}}) {
        SCOPED_TRACE(file);
        auto openssl = talix::test::run_command({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                                                 dir->file("pub.pem"), "-rawin", "-in", dir->file(file), "-sigfile",
                                                 dir->file("signature")});
        ASSERT_TRUE(openssl) << openssl.error();
        EXPECT_EQ(openssl->exit_code == 0, expect_ok) << openssl->output;

        const std::string script =
            "const c=require('crypto'),f=require('fs');"
            "const ok=c.verify(null,f.readFileSync(process.argv[1]),"
            "c.createPublicKey(f.readFileSync(process.argv[2])),f.readFileSync(process.argv[3]));"
            "process.exit(ok?0:1);";
        auto node = talix::test::run_command(
            {"node", "-e", script, dir->file(file), dir->file("pub.pem"), dir->file("signature")});
        ASSERT_TRUE(node) << node.error();
        EXPECT_EQ(node->exit_code == 0, expect_ok) << node->output;
    }
}

TEST(MemoryContinuitySigning, ContentHashUsesTheWireSpellingOfLargeDoubles) {
    types::MemoryRecord r = record();
    r.data = json::Value::object({{"big", 1e20}, {"small", 1.5e-7}});
    auto request = prepare_signing_request(event_of(r), context());
    ASSERT_TRUE(request) << request.error();
    EXPECT_NE(request->signing_bytes.find(R"("big":1e+20)"), std::string::npos) << request->signing_bytes;
    EXPECT_NE(request->signing_bytes.find(R"("small":1.5e-7)"), std::string::npos);

    auto content = json::parse_strict(request->signing_bytes);
    ASSERT_TRUE(content);
    content->erase("integrity");
    const std::string wire = json::canonical_json(*content).value();
    EXPECT_EQ(request->integrity.content_hash, crypto::sha256_hex(wire));
    // The ledger's spelling ("1e20") would give another hash.
    EXPECT_NE(request->integrity.content_hash,
              crypto::sha256_hex(json::canonical_json_unsigned_exponent(*content).value()));
}

TEST(MemoryContinuitySigning, WireCanonicalFormPassesTheWorkedExample) {
    auto value = json::parse_strict(
        "{\"tombstone\": false, \"b\": [3, 1.50, \"x\\ty/\\u001f\"], \"a\": {\"\xc3\xa9\": true, \"Z\": null}, "
        "\"n\": -0, \"big\": 1E21}");
    ASSERT_TRUE(value) << value.error();
    const std::string text = json::canonical_json(*value).value();
    EXPECT_EQ(text, "{\"a\":{\"Z\":null,\"\xc3\xa9\":true},\"b\":[3,1.5,\"x\\ty/\\u001f\"],\"big\":1e+21,"
                    "\"n\":-0.0,\"tombstone\":false}");
    EXPECT_EQ(crypto::sha256_hex(text), "6c1e139e56277d6c8d5227631b0e14a31ee7972f02cddcce0006455811528180");
}

TEST(MemoryContinuitySigning, PreviousEventHashIsCarriedAndSigned) {
    auto ctx = context();
    ctx.previous_event_hash = std::string(64, 'a');
    const auto with = sign(event_of(record()), ctx);
    const auto without = sign(event_of(record()), context());
    EXPECT_EQ(with.integrity.previous_event_hash, std::string(64, 'a'));
    // The chain link is signed but not hashed.
    EXPECT_EQ(with.integrity.content_hash, without.integrity.content_hash);
    EXPECT_NE(with.signature.value, without.signature.value);
}

TEST(MemoryContinuitySigning, ContextReaderTakesObjectsAndArraysOfSeven) {
    const std::vector<std::string> seven_prefix = {R"("account.42","stream.memory.account.42.device.desk",7,)"
                                                   R"("runtime.desk","corr.one","cause.one")"};
    struct Case {
        const char* name;
        std::string json;
        bool ok;
        std::optional<std::string> previous;
    };
    const std::string hash(64, 'b');
    const std::vector<Case> cases = {
        {"object", R"({"accountRef":"account.42","streamId":"s.x.y","streamSequence":7,"runtimeId":"r.1",)"
                   R"("correlationId":"c.1","causationId":"c.2","extra":[1,2]})",
         true, std::nullopt},
        {"object with null previous",
         R"({"accountRef":"a.1","streamId":"s.1","streamSequence":1,"runtimeId":"r.1","correlationId":"c.1",)"
         R"("causationId":"c.2","previousEventHash":null})",
         true, std::nullopt},
        {"array of seven", "[" + seven_prefix[0] + ",\"" + hash + "\"]", true, hash},
        {"array of seven with null", "[" + seven_prefix[0] + ",null]", true, std::nullopt},
        {"array of six", "[" + seven_prefix[0] + "]", false, std::nullopt},
        {"array of eight", "[" + seven_prefix[0] + ",null,1]", false, std::nullopt},
        {"missing causationId",
         R"({"accountRef":"a.1","streamId":"s.1","streamSequence":1,"runtimeId":"r.1","correlationId":"c.1"})",
         false, std::nullopt},
        {"sequence as text",
         R"({"accountRef":"a.1","streamId":"s.1","streamSequence":"1","runtimeId":"r.1","correlationId":"c.1",)"
         R"("causationId":"c.2"})",
         false, std::nullopt},
        {"string", R"("context")", false, std::nullopt},
        {"null", "null", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = json::parse_strict(c.json);
        ASSERT_TRUE(value) << value.error();
        auto read = read_signing_context(*value);
        ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error());
        if (c.ok) {
            EXPECT_EQ(read->previous_event_hash, c.previous);
        }
    }
    auto missing = read_signing_context(json::Value::parse(
        R"({"accountRef":"a.1","streamId":"s.1","streamSequence":1,"runtimeId":"r.1","correlationId":"c.1"})"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("causationId"), std::string::npos) << missing.error();
}

TEST(MemoryContinuitySigning, OwnershipIsCheckedAgainstTheActiveAccountAndDevice) {
    struct Case {
        const char* name;
        std::string account_ref;
        std::string stream_id;
        std::string error;
    };
    const std::string account_error = "memory continuity signing accountRef does not match the active account";
    const std::string stream_error =
        "memory continuity signing streamId does not belong to the active account and source device";
    const std::vector<Case> cases = {
        {"matching", "account.42", "stream.memory.account.42.device.desk", ""},
        {"account in other case", "Account.42", "stream.memory.account.42.device.desk", account_error},
        {"other account", "account.43", "stream.memory.account.43.device.desk", account_error},
        {"other device", "account.42", "stream.memory.account.42.device.phone", stream_error},
        {"no device part", "account.42", "stream.memory.account.42", stream_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = context();
        ctx.account_ref = c.account_ref;
        ctx.stream_id = c.stream_id;
        auto checked = validate_signing_context_ownership(ctx, "account.42", "device.desk");
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(MemoryContinuitySigning, PreparationRefusesInItsOrder) {
    struct Case {
        const char* name;
        std::function<void(MemoryContinuityEvent&, MemoryContinuitySigningContext&)> change;
        std::string error;
    };
    const std::string hash_error = "previousEventHash must be a 64-character SHA-256 hex value";
    const std::vector<Case> cases = {
        {"event invalid before sequence",
         [](auto& e, auto& c) {
             e.version = 2;
             c.stream_sequence = 0;
         },
         "memory continuity candidate is not protocol v1"},
        {"sequence 0 before identifiers",
         [](auto&, auto& c) {
             c.stream_sequence = 0;
             c.account_ref = "BAD";
         },
         "continuity streamSequence must be at least 1"},
        {"sequence -1", [](auto&, auto& c) { c.stream_sequence = -1; }, "continuity streamSequence must be at least 1"},
        {"accountRef", [](auto&, auto& c) { c.account_ref = "Account"; },
         "continuity accountRef is not a valid v1 identifier"},
        {"streamId", [](auto&, auto& c) { c.stream_id = "s"; }, "continuity streamId is not a valid v1 identifier"},
        {"runtimeId", [](auto&, auto& c) { c.runtime_id = "r t"; },
         "continuity runtimeId is not a valid v1 identifier"},
        {"correlationId", [](auto&, auto& c) { c.correlation_id = "1abc"; },
         "continuity correlationId is not a valid v1 identifier"},
        {"causationId", [](auto&, auto& c) { c.causation_id = ""; },
         "continuity causationId is not a valid v1 identifier"},
        {"upper-case hash", [](auto&, auto& c) { c.previous_event_hash = std::string(64, 'A'); }, hash_error},
        {"63 digits", [](auto&, auto& c) { c.previous_event_hash = std::string(63, 'a'); }, hash_error},
        {"65 digits", [](auto&, auto& c) { c.previous_event_hash = std::string(65, 'a'); }, hash_error},
        {"a g", [](auto&, auto& c) {
             c.previous_event_hash = std::string(64, 'a');
             c.previous_event_hash->back() = 'g';
         }, hash_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = event_of(record());
        auto ctx = context();
        c.change(event, ctx);
        auto request = prepare_signing_request(event, ctx);
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error(), c.error);
    }
}

TEST(MemoryContinuitySigning, KeyIdMustBeAnIdentifier) {
    for (const std::string key_id : {"", "Key.desk", "k", "key desk"}) {
        SCOPED_TRACE(key_id);
        auto request = prepare_signing_request(event_of(record()), context());
        ASSERT_TRUE(request);
        auto signed_envelope = std::move(*request).sign_with_ed25519(key_id, from_hex(RFC_SEED_HEX));
        ASSERT_FALSE(signed_envelope);
        EXPECT_EQ(signed_envelope.error(), "continuity signature.keyId is not a valid v1 identifier");
    }
}

TEST(MemoryContinuitySigning, SignerMatchesRfc8032Vectors) {
    // Tests 1 to 3 of RFC 8032 section 7.1: the seed, the message, the signature.
    struct Case {
        std::string_view seed, message, signature;
    };
    const Case cases[] = {
        {RFC_SEED_HEX, "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto signature = crypto::ed25519_sign(from_hex(c.seed), from_hex(c.message));
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_EQ(crypto::Bytes(signature->begin(), signature->end()), from_hex(c.signature));
    }
}

}  // namespace continuity_signing_test
}  // namespace talix::memory::hooks
