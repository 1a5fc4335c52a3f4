// The listener's UPnP steps through the hook filled by the UPnP module, against the fake
// gateway on loopback. (The listener itself is not opened on all interfaces here: the
// step it takes there is getUPNPExternalAddress, and on none it falls back to the
// interface address.)
#include <gtest/gtest.h>

#include "engine/common/clock.h"
#include "engine/p2p/listener.h"
#include "engine/p2p/switch_test_util.h"
#include "engine/p2p/upnp/fake_gateway_test_util.h"
#include "engine/p2p/upnp/listener_hook.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using p2p::testing::LogCapture;
using upnp::testing::FakeGateway;

// An external port of 0 asks for the default, 8770, while another value is used as given. The
// internal port is 12345 in both cases.
TEST(ListenerUPnP, MapsThePortAndReportsTheExternalAddress) {
  struct Case {
    int externalPort;
    int wantPort;
  };
  for (const Case c : {Case{0, 8770}, Case{46656, 46656}}) {
    SCOPED_TRACE(c.externalPort);
    FakeGateway gw;
    UPNPDiscovery hook = upnp::ListenerHook<UPNPDiscovery>(gw.Opts());
    LogCapture logs;
    std::optional<NetAddress> ext = getUPNPExternalAddress(c.externalPort, 12345, hook);
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->String(), "203.0.113.5:" + std::to_string(c.wantPort));
    EXPECT_TRUE(logs.Has("Getting UPNP external address"));
    EXPECT_TRUE(logs.Has("Got UPNP external address"));
    auto add = gw.Actions("AddPortMapping");
    ASSERT_EQ(add.size(), 1u);
    // Searched for as one unbroken string, so the order of the arguments is pinned as well as
    // their values. The lease of 0 and the tcp protocol are part of that.
    const std::string want =
        "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(c.wantPort) +
        "</NewExternalPort><NewProtocol>tcp</NewProtocol><NewInternalPort>12345"
        "</NewInternalPort><NewInternalClient>192.0.2.10</NewInternalClient><NewEnabled>1"
        "</NewEnabled><NewPortMappingDescription>torvane</NewPortMappingDescription>"
        "<NewLeaseDuration>0</NewLeaseDuration></u:AddPortMapping>";
    EXPECT_NE(add[0].body.find(want), std::string::npos) << add[0].body;
  }
}

// Breaks one step of the exchange at a time, from the search through the description to the two
// gateway actions, and expects an empty result, with the reason logged, and no exception.
TEST(ListenerUPnP, EveryFailureFallsBack) {
  // One byte over the limit, the smallest body that must be refused.
  const std::string big(upnp::kMaxBodySize + 1, 'x');
  struct Case {
    std::string name;
    std::function<void(FakeGateway::Settings&)> set;
    bool silentSSDP;
    // The two log lines differ in spelling, and that tells the stages apart: the first four cases
    // fail while finding or describing the gateway, the last three in an action sent to it. Both
    // texts must match the logged ones exactly.
    std::string wantLine;
    std::string wantError;  // part of the logged error
  };
  const std::vector<Case> cases = {
      {"no gateway", nullptr, true, "Could not get UPNP extrernal address", "i/o timeout"},
      {"description 404", [](auto& s) { s.descStatus = 404; }, false,
       "Could not get UPNP extrernal address", "404"},
      {"silent description", [](auto& s) { s.rawReply["/rootDesc.xml"] = ""; }, false,
       "Could not get UPNP extrernal address", "i/o timeout"},
      {"oversized description",
       [&](auto& s) { s.rawReply["/rootDesc.xml"] = "HTTP/1.1 200 OK\r\n\r\n" + big; }, false,
       "Could not get UPNP extrernal address", "too large"},
      {"external address refused", [](auto& s) { s.actionStatus["GetExternalIPAddress"] = 500; },
       false, "Could not get UPNP external address", "Error 500 for GetExternalIPAddress"},
      {"external address not an IP", [](auto& s) { s.externalIP = "not-an-ip"; }, false,
       "Could not get UPNP external address", "no external IP address"},
      {"mapping refused", [](auto& s) { s.actionStatus["AddPortMapping"] = 500; }, false,
       "Could not get UPNP external address", "Error 500 for AddPortMapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    if (c.set) gw.Set(c.set);
    // With no answers set, the search has to run into its timeout.
    if (c.silentSSDP) gw.SSDP().SetAnswers({});
    UPNPDiscovery hook = upnp::ListenerHook<UPNPDiscovery>(gw.Opts());
    common::ScaledClock clock(20);
    common::ScopedClock scope(&clock);
    LogCapture logs;
    // Taken from the scaled clock that the timeouts also run on; real time would not compare with
    // the limits below.
    const auto start = clock.Now();
    EXPECT_FALSE(getUPNPExternalAddress(0, 12345, hook));
    // Within the search time plus one request's limit.
    EXPECT_LT(clock.Now() - start, upnp::kSearchTimeout + upnp::kHTTPTimeout + 1s);
    bool found = false;
    for (const auto& e : logs.Entries()) {
      // The line and its error must be in the same entry, so an unrelated entry with similar text
      // does not satisfy the case.
      found = found || (e.msg == c.wantLine && e.pairs.find(c.wantError) != std::string::npos);
    }
    EXPECT_TRUE(found) << c.wantLine << " with " << c.wantError;
    EXPECT_FALSE(logs.Has("Got UPNP external address"));
    // The address is validated before a port is mapped, so this failure leaves no mapping behind
    // on the gateway.
    if (c.name == "external address not an IP") {
      EXPECT_TRUE(gw.Actions("AddPortMapping").empty());
    }
  }
}

TEST(ListenerUPnP, ProbeThroughTheHook) {
  FakeGateway gw;
  // The probe connects to the external address it is told. Loopback leads that connection back to
  // this process, which stands in for a gateway that supports hairpinning.
  gw.Set([](FakeGateway::Settings& s) { s.externalIP = "127.0.0.1"; });
  upnp::Options o = gw.Opts();
  // Both ports are equal because the fake gateway forwards nothing: a connection to the external
  // port reaches the probe's listener only if it is the same port.
  o.ProbeInternalPort = o.ProbeExternalPort = upnp::testing::FreePort();
  UPNPDiscovery hook = upnp::ListenerHook<UPNPDiscovery>(o);
  common::ScaledClock clock(20);
  common::ScopedClock scope(&clock);
  UPNPCapabilities caps;
  // Probe returns an error, so false means success; the findings come back through caps.
  EXPECT_FALSE(hook.Probe(caps));
  EXPECT_TRUE(caps.PortMapping);
  EXPECT_TRUE(caps.Hairpin);
}

}  // namespace
}  // namespace p2p
