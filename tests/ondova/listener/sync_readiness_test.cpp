// The phone link's readiness report over a real workspace and the running
// listener in the test's own network: before pairing it names the contract,
// the thirteen link commands in their order, the listener as bound, the two
// folders and the link's status with the owner-surface sentence, and no
// session; once a setup code is made, the session the QR shows.
#include "listener_fixture.h"
#include "ondova/communications/sync_commands.h"
#include "ondova/listener/listener.h"
#include "ondova/listener/readiness.h"
#include "ondova/pairing/bootstrap.h"

namespace talix::ondova::listener {
namespace sync_readiness_test {

class SyncReadiness : public testing::ListenerFixture {
protected:
  json::Ordered read() {
    auto readiness = communications::read_ondova_sync_readiness();
    EXPECT_TRUE(readiness) << readiness.error();
    if (!readiness)
      return json::Ordered::object();
    auto text = identity::reply_text(*readiness);
    EXPECT_TRUE(text) << text.error();
    return json::Ordered::parse(text.value_or("{}"));
  }
};

TEST_F(SyncReadiness, ReportsTheLinkBeforePairingAndTheSessionAQrShowsAfter) {
  sign_in(42);
  json::Ordered before = read();
  EXPECT_EQ(before["contractId"], "corvantis.continuity.pairing.v1");
  EXPECT_EQ(
      before["commandSurface"],
      json::Ordered(
          {"read_ondova_sync_readiness", "configure_ondova_tailscale_serve",
           "create_ondova_pairing_session", "read_ondova_pairing_session",
           "refresh_ondova_pairing_session", "read_ondova_pairing_device_state",
           "import_ondova_sync_payload", "read_ondova_sync_state_summary",
           "read_ondova_sync_events", "reset_ondova_continuity_stream_baseline",
           "force_repair_ondova_pairing", "export_ondova_agent_context_folders",
           "read_ondova_export_status"}));
  EXPECT_EQ(before["networkServiceEnabled"], true);
  EXPECT_EQ(before["pairingServer"]["port"], 1456);
  EXPECT_EQ(before["pairingServer"]["bindHost"], "127.0.0.1");
  EXPECT_TRUE(before["activePairingSession"].is_null());
  EXPECT_EQ(before["workspaceRoot"], m_root.string());
  EXPECT_EQ(before["exportRoot"], (m_root / "Ondova Sync").string());
  const std::string status = before["status"];
  EXPECT_TRUE(status.ends_with(". Local pairing sessions remain visible only "
                               "to the desktop owner surface."))
      << status;

  // A phone-reachable listener lets the account make a setup code; the
  // report then carries the session the QR shows.
  add_private_lan();
  start_front(8443, 1456);
  m_env.set("TALIX_CONTINUITY_LAN_HTTPS_URLS", "https://10.213.0.1:8443");
  auto server = refresh_ondova_pairing_server_info();
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(server->phone_ready);
  auto database = workspace::open_database(m_root);
  ASSERT_TRUE(database) << database.error();
  auto session =
      pairing::create_ondova_pairing_session_for_server(*database, *server);
  ASSERT_TRUE(session) << session.error();

  json::Ordered after = read();
  ASSERT_TRUE(after["activePairingSession"].is_object()) << after.dump();
  EXPECT_EQ(after["activePairingSession"]["sessionId"],
            (*session)["sessionId"]);
  EXPECT_EQ(after["pairingServer"]["serverUrl"], "https://10.213.0.1:8443");
  EXPECT_EQ(after["pairingServer"]["phoneReady"], true);
}

} // namespace sync_readiness_test
} // namespace talix::ondova::listener
