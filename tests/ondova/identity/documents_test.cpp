// The identity documents the desktop advertises: the display name rule from
// the environment, this desktop's three documents and their JSON forms, and
// the strict readers of what the phone sends (device and runtime identity
// refuse unknown members; a transport skips them).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "crypto/ed25519.h"
#include "dispatcher/record_codec.h"
#include "ondova/identity/documents.h"
#include "support/scoped_env.h"

namespace talix::ondova::identity {
namespace documents_test {

OndovaInstallationIdentity sample_identity() {
    const std::string suffix = "0123456789abcdef0123456789abcdef";
    OndovaInstallationIdentity identity;
    identity.installation_id = "installation.talix." + suffix;
    identity.device_id = "device.talix.desktop." + suffix;
    identity.runtime_id = "runtime.talix.node." + suffix;
    identity.service_id = "service.talix.continuity." + suffix;
    identity.public_key =
        ondova_public_key("key.talix.desktop." + suffix, crypto::ed25519_public_key(crypto::Bytes(32, 3)).value());
    identity.keyring_account = "continuity-signing-" + suffix;
    identity.created_at = identity.updated_at = "2026-01-02T03:04:05Z";
    return identity;
}

TEST(OndovaDisplayName, FollowsTheEnvironment) {
    struct Row {
        const char* name;
        std::optional<std::string> computer;
        std::optional<std::string> host;
        std::string expected;
    };
    const Row rows[] = {
        {"host name trimmed", std::nullopt, "  studio-7 \t", "TALIX OS on studio-7"},
        {"computer name first", "WORKROOM", "studio-7", "TALIX OS on WORKROOM"},
        {"neither set", std::nullopt, std::nullopt, "TALIX OS on Desktop"},
        {"computer name blank, host not consulted", "   ", "studio-7", "TALIX Desktop"},
        {"host name blank", std::nullopt, " \n", "TALIX Desktop"},
        {"Unicode spaces trimmed", std::nullopt, "\u3000Ünïcode\u00a0", "TALIX OS on Ünïcode"},
        {"computer name not UTF-8", std::string("bad\xff"), "studio-7", "TALIX OS on studio-7"},
        {"neither UTF-8", std::string("bad\xff"), std::string("\xc0\x80"), "TALIX OS on Desktop"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        talix::test::ScopedEnv env;
        if (row.computer) env.set("COMPUTERNAME", *row.computer); else env.unset("COMPUTERNAME");
        if (row.host) env.set("HOSTNAME", *row.host); else env.unset("HOSTNAME");
        EXPECT_EQ(ondova_desktop_display_name(), row.expected);
        EXPECT_EQ(ondova_desktop_device_identity(sample_identity()).display_name, row.expected);
    }
}

TEST(OndovaDesktopDocuments, CarryTheInstallationAndWriteInFieldOrder) {
    talix::test::ScopedEnv env;
    env.unset("COMPUTERNAME");
    env.set("HOSTNAME", "studio-7");
    const OndovaInstallationIdentity identity = sample_identity();

    const OndovaDeviceIdentity device = ondova_desktop_device_identity(identity);
    EXPECT_EQ(device.device_id, identity.device_id);
    EXPECT_EQ(device.public_key.key_id, identity.public_key.key_id);
    EXPECT_EQ(dispatcher::write_text(device).value(),
              R"({"deviceId":")" + identity.device_id +
                  R"(","product":"talix","kind":"desktop","displayName":"TALIX OS on studio-7","platform":"linux","publicKey":)" +
                  dispatcher::write_text(identity.public_key).value() + "}");
    EXPECT_EQ(read_ondova_device_identity_text(dispatcher::write_text(device).value()).value(), device);

    const OndovaRuntimeIdentity runtime = ondova_desktop_runtime_identity(identity);
    EXPECT_EQ(dispatcher::write_text(runtime).value(),
              R"({"runtimeId":")" + identity.runtime_id +
                  R"(","runtimeKind":"talix-node","version":"0.2.50","agentIds":["ruvek"],)"
                  R"("capabilities":["pairing.consume","pairing.trust","sync.push","sync.pull","sync.ack"]})");
    EXPECT_EQ(read_ondova_runtime_identity(dispatcher::to_plain(runtime)).value(), runtime);

    // Nine members ending with the blob chunk route; no vault member, no null.
    EXPECT_EQ(dispatcher::write_text(ondova_continuity_endpoints()).value(),
              R"({"bootstrap":"/v1/continuity/pairing/bootstrap","consume":"/v1/continuity/pairing/consume",)"
              R"("trust":"/v1/continuity/pairing/trust","syncPush":"/v1/continuity/sync/push",)"
              R"("syncPull":"/v1/continuity/sync/pull","syncAck":"/v1/continuity/sync/ack",)"
              R"("assetAvatar":"/v1/continuity/asset/avatar/{ref}","blobManifest":"/v1/continuity/sync/blob/manifest",)"
              R"("blobChunkTemplate":"/v1/continuity/sync/blob/{blobId}/chunks/{index}"})");
}

TEST(OndovaPeerDocuments, ReadersRefuseOrSkipAsTheRecordSays) {
    const std::string key = dispatcher::write_text(sample_identity().public_key).value();
    const std::string key_without_thumbprint = key.substr(0, key.find(",\"thumbprint\"")) + "}";
    const std::string device_members = R"("deviceId":"device.phone","product":"ondova","kind":"phone",)"
                                       R"("displayName":"Ada's phone","platform":"ios")";
    const std::string runtime_members =
        R"("runtimeId":"runtime.phone","runtimeKind":"ondova-app","version":"1.0","agentIds":[],"capabilities":["sync.push"])";
    struct Row {
        const char* name;
        char record;  // 'd' device, 'r' runtime, 't' transport list
        std::string text;
        const char* error;  // start of the error; nullptr: accepted
    };
    const Row rows[] = {
        {"device", 'd', "{" + device_members + R"(,"publicKey":)" + key + "}", nullptr},
        {"device in array form", 'd',
         R"(["device.phone","ondova","phone","Ada's phone","ios",)" + key + "]", nullptr},
        {"device with a second key", 'd',
         "{" + device_members + R"(,"publicKey":)" + key + R"(,"secondKey":)" + key + "}", "unknown field `secondKey`"},
        {"device without key", 'd', "{" + device_members + "}", "missing field `publicKey`"},
        {"device key without thumbprint", 'd', "{" + device_members + R"(,"publicKey":)" + key_without_thumbprint + "}",
         "missing field `thumbprint`"},
        {"device with a repeated member", 'd',
         R"({"product":"x",)" + device_members + R"(,"publicKey":)" + key + "}", "duplicate field `product`"},
        {"device array too short", 'd', R"(["device.phone","ondova","phone","Ada's phone","ios"])",
         "invalid length 5, expected struct OndovaDeviceIdentity with 6 elements"},
        {"runtime", 'r', "{" + runtime_members + "}", nullptr},
        {"runtime with an extra member", 'r', "{" + runtime_members + R"(,"build":7})", "unknown field `build`"},
        {"runtime array too short", 'r', R"(["runtime.phone","ondova-app","1.0",[]])",
         "invalid length 4, expected struct OndovaRuntimeIdentity with 5 elements"},
        {"runtime agent ids not a list", 'r',
         R"({"runtimeId":"r","runtimeKind":"k","version":"1","agentIds":"ruvek","capabilities":[]})", "invalid type"},
        {"transports", 't',
         R"( [{"kind":"lan","priority":20,"baseUrl":"https://10.0.0.2:8443","tlsRequired":true,"note":{"x":1}},)"
         R"(["tailscale",-1,"https://desk.tail.ts.net",true]] )",
         nullptr},
        {"transport without tlsRequired", 't', R"([{"kind":"lan","priority":1,"baseUrl":"u"}])",
         "missing field `tlsRequired`"},
        {"transport with a repeated member", 't',
         R"([{"kind":"lan","kind":"lan","priority":1,"baseUrl":"u","tlsRequired":true}])", "duplicate field `kind`"},
        {"transport array too short", 't', R"([["lan",1,"u"]])",
         "invalid length 3, expected struct OndovaAdvertisedTransport with 4 elements"},
        {"transport priority a double", 't', R"([{"kind":"lan","priority":1.5,"baseUrl":"u","tlsRequired":true}])",
         "invalid type"},
        {"text after the list", 't', R"([] [])", "trailing characters"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result<void> read;
        if (row.record == 'd') {
            const auto device = read_ondova_device_identity_text(row.text);
            read = device ? Result<void>() : fail(device.error());
            if (device) EXPECT_EQ(device->public_key, sample_identity().public_key);
        } else if (row.record == 'r') {
            const auto runtime = read_ondova_runtime_identity_text(row.text);
            read = runtime ? Result<void>() : fail(runtime.error());
        } else {
            const auto transports = read_ondova_transport_list_text(row.text);
            read = transports ? Result<void>() : fail(transports.error());
            if (transports) {
                ASSERT_EQ(transports->size(), 2u);
                EXPECT_EQ((*transports)[0], (OndovaAdvertisedTransport{"lan", 20, "https://10.0.0.2:8443", true}));
                EXPECT_EQ((*transports)[1], (OndovaAdvertisedTransport{"tailscale", -1, "https://desk.tail.ts.net", true}));
                // Written back, the skipped member is gone.
                EXPECT_EQ(dispatcher::write_text((*transports)[0]).value(),
                          R"({"kind":"lan","priority":20,"baseUrl":"https://10.0.0.2:8443","tlsRequired":true})");
            }
        }
        if (row.error == nullptr) {
            EXPECT_TRUE(read.has_value()) << read.error();
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_NE(read.error().find(row.error), std::string::npos) << read.error();
        }
    }
}

}  // namespace documents_test
}  // namespace talix::ondova::identity
