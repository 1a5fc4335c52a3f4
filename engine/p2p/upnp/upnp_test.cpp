/*
 * Exercises gateway discovery, the SOAP port-mapping client and the capability probe against
 * scripted fakes on the loopback address. A typical test builds a fresh FakeGateway, adjusts its
 * settings or SSDP answers, runs the client with options or a control URL taken from that fake,
 * and then compares results, error texts and the requests the fake recorded. The fake has to be
 * scripted before the client call, because the client reads the answers and replies during that
 * call. Timing tests wrap the call in timed(), which measures on an accelerated clock, so their
 * bounds are protocol time and not wall time.
 */
#include "engine/p2p/upnp/upnp.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/common/clock.h"
#include "engine/p2p/upnp/fake_gateway_test_util.h"

namespace p2p::upnp {
namespace {

using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::FakeHTTPServer;
using testing::FakeSSDP;
using testing::HTTPRequest;

// Spelled out here instead of taken from searchRequest(), so a change to the client's datagram
// shows up as a failure. The closing blank line ends the header block.
const std::string kSearch =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ssdp:all\r\n"
    "MAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n";

// One discovery must cost one search datagram and one GET of the description. The size checks are
// ASSERTs because the lines after them index element 0.
TEST(UPnPDiscover, FindsTheGatewayWithOneExactSearch) {
  FakeGateway gw;
  common::Error err;
  auto nat = Discover(err, gw.Opts());
  ASSERT_TRUE(nat) << err.String();
  EXPECT_EQ(nat->ServiceURL(), gw.ControlURL());
  EXPECT_EQ(nat->OurIP(), "192.0.2.10");
  EXPECT_EQ(nat->URNDomain(), "schemas-upnp-org");
  ASSERT_EQ(gw.SSDP().Received().size(), 1u);
  EXPECT_EQ(gw.SSDP().Received()[0], kSearch);
  EXPECT_EQ(searchRequest(), kSearch);
  auto reqs = gw.HTTP().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/rootDesc.xml");
  // An HTTP Host header has to name the port when it is not the default 80, so the host alone
  // would not be enough here.
  EXPECT_EQ(reqs[0].Header("Host"), "127.0.0.1:" + std::to_string(gw.HTTP().Port()));
}

// The case of the header name must not matter, while the case of the description path must survive
// into the GET. The URN domain has to come from the description instead of being assumed, which
// the example-org case shows.
TEST(UPnPDiscover, DescriptionVariants) {
  struct Case {
    std::string name;
    std::string locationHeader;
    std::string descPath;
    std::string description;
    std::string wantDomain;
  };
  const std::vector<Case> cases = {
      {"service under the WAN device", "LOCATION", "/rootDesc.xml",
       testing::Description("/ctl/IPConn", "schemas-upnp-org", true), "schemas-upnp-org"},
      {"capitalised header, mixed-case path", "Location", "/Gateway/RootDesc.XML",
       testing::Description(), "schemas-upnp-org"},
      {"lower-case header", "location", "/d.xml", testing::Description(), "schemas-upnp-org"},
      {"example-org domain", "LOCATION", "/rootDesc.xml",
       testing::Description("/ctl/IPConn", "example-org"), "example-org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    // A fresh gateway per case keeps the expected request count at one. The settings must be in
    // place before Discover runs.
    gw.Set([&](FakeGateway::Settings& s) {
      s.locationHeader = c.locationHeader;
      s.descPath = c.descPath;
      s.description = c.description;
    });
    common::Error err;
    auto nat = Discover(err, gw.Opts());
    ASSERT_TRUE(nat) << err.String();
    EXPECT_EQ(nat->ServiceURL(), gw.ControlURL());
    EXPECT_EQ(nat->URNDomain(), c.wantDomain);
    ASSERT_EQ(gw.HTTP().Requests().size(), 1u);
    EXPECT_EQ(gw.HTTP().Requests()[0].target, c.descPath);  // the URL keeps its case
  }
}

TEST(UPnPDiscover, SkipsAnswersThatAreNoGatewayOrHaveNoLocation) {
  FakeGateway gw;
  const std::string good = gw.Answer();
  // The first answer names another device type and points at port 1; the second is a gateway
  // without a LOCATION. Discover has to pass over both and use the third, so the fake HTTP server
  // sees a single description request.
  gw.SSDP().SetAnswers({
      "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\nLOCATION: "
      "http://127.0.0.1:1/x\r\n\r\n",
      "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n",
      good,
  });
  common::Error err;
  auto nat = Discover(err, gw.Opts());
  ASSERT_TRUE(nat) << err.String();
  EXPECT_EQ(gw.HTTP().Requests().size(), 1u);
}

TEST(UPnPDiscover, GatewayLocation) {
  const std::string igd = "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n";
  struct Case {
    std::string answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n" + igd + "LOCATION: http://1.2.3.4:5/Desc.xml\r\n\r\n",
       "http://1.2.3.4:5/Desc.xml"},
      {"HTTP/1.1 200 OK\r\n" + igd + "Location:   http://1.2.3.4/a \t\r\n\r\n", "http://1.2.3.4/a"},
      {"HTTP/1.1 200 OK\r\n" + igd + "lOcAtIoN:http://1.2.3.4/A\r\n", "http://1.2.3.4/A"},
      // Not a gateway (the type is matched with its case).
      {"HTTP/1.1 200 OK\r\nST: internetgatewaydevice:1\r\nLOCATION: http://x/\r\n\r\n", ""},
      // The header must start a line, and its value must end with CR LF.
      {igd + "XLOCATION: http://1.2.3.4/\r\n", ""},
      {"HTTP/1.1 200 OK\r\n" + igd + "LOCATION: http://1.2.3.4/", ""},
      {"LOCATION: http://1.2.3.4/\r\n" + igd, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gatewayLocation(c.answer), c.want) << c.answer;
  }
}

TEST(UPnPDiscover, CombineURL) {
  struct Case {
    std::string location, control, want;
  };
  const std::vector<Case> cases = {
      {"http://192.168.1.1:5000/rootDesc.xml", "/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
      {"http://192.168.1.1:5000/a/b/c.xml", "/ctl", "http://192.168.1.1:5000/ctl"},
      // No path after the authority: the whole location is the base.
      {"http://192.168.1.1:5000", "/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
  };
  for (const auto& c : cases) EXPECT_EQ(combineURL(c.location, c.control), c.want);
}

TEST(UPnPDiscover, DescriptionErrors) {
  // The two documents stop one level apart: igdOnly has the gateway device with nothing under it,
  // noConn adds a WANDevice without a connection device. The expected errors name the first level
  // that is missing, so the lookup has to go down gateway, WAN device, connection device and
  // service in that order.
  const std::string igdOnly =
      "<root><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
      "</deviceType></device></root>";
  const std::string noConn =
      "<root><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
      "</deviceType><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1"
      "</deviceType></device></deviceList></device></root>";
  struct Case {
    std::string name;
    // A function and not a value, since a case may change either the HTTP status or the document.
    // Some of these capture the strings above by reference, so those must outlive the loop.
    std::function<void(FakeGateway::Settings&)> set;
    std::string want;  // the error's text, or a prefix ending in '*'
  };
  const std::vector<Case> cases = {
      {"404", [](auto& s) { s.descStatus = 404; }, "404"},
      {"500", [](auto& s) { s.descStatus = 500; }, "500"},
      {"no gateway type",
       [](auto& s) { s.description = "<root><device><deviceType>x</deviceType></device></root>"; },
       "No InternetGatewayDevice"},
      {"no device at all", [](auto& s) { s.description = "<root/>"; }, "No InternetGatewayDevice"},
      {"no WAN device", [&](auto& s) { s.description = igdOnly; }, "No WANDevice"},
      {"no WAN connection device", [&](auto& s) { s.description = noConn; },
       "No WANConnectionDevice"},
      {"no WANIPConnection",
       [](auto& s) {
         // Starts from the good description and renames the first WANIPConnection; 15 is the
         // length of that name, so the text around it stays intact. The devices remain in place
         // and the lookup gets as far as the service.
         s.description = testing::Description();
         size_t at = s.description.find("WANIPConnection");
         s.description.replace(at, 15, "WANPPPConnection");
       },
       "No WANIPConnection"},
      {"DTD",
       [](auto& s) {
         // The parser gives up at the DOCTYPE, so the remainder of the stock description behind it
         // does not influence the result.
         s.description = "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a \"b\">]>" +
                         testing::Description().substr(23);
       },
       "XML: document type declarations are refused"},
      {"entity declaration",
       [](auto& s) { s.description = "<root><!ENTITY a \"b\"><device/></root>"; },
       "XML: declarations are refused"},
      {"not XML", [](auto& s) { s.description = "<root><device></root>"; }, "XML syntax error*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    gw.Set(c.set);
    std::string url, domain;
    common::Error err = getServiceURL(gw.HTTP().Base() + "/rootDesc.xml", url, domain);
    // The star is dropped before comparing: "XML syntax error*" has 17 characters, so the first 16
    // of the error text must match and the parser's detail after them is left open. The call to
    // back() needs a non-empty want in each case.
    if (c.want.back() == '*') {
      EXPECT_EQ(err.String().substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1));
    } else {
      EXPECT_EQ(err.String(), c.want);
    }
    // Discover ends with the description's error.
    common::Error derr;
    EXPECT_FALSE(Discover(derr, gw.Opts()));
    // Both calls go to the same gateway with the same settings, so the error must arrive through
    // the full discovery path without being wrapped or reworded.
    EXPECT_EQ(derr, err);
  }
}

TEST(UPnPDiscover, OnlyHTTPLocations) {
  // Besides two foreign schemes, the list has a CR LF that would start a new header line in the
  // request, an empty host, and port 99999, which is above the 65535 a port can hold.
  for (const std::string loc :
       {"https://127.0.0.1:1/d.xml", "ftp://127.0.0.1/d.xml", "http://127.0.0.1:1/d\r\nX: y",
        "http:///d.xml", "http://127.0.0.1:99999/d.xml"}) {
    std::string url, domain;
    common::Error err = getServiceURL(loc, url, domain);
    EXPECT_TRUE(err) << loc;
  }
}

// The request head the client sends for one SOAP action, byte for byte.
std::string soapHead(const FakeGateway& gw, const std::string& action, size_t bodyLen,
                     const std::string& domain = "schemas-upnp-org") {
  // The domain enters the head through the SOAPAction line, and bodyLen is the length of the full
  // envelope, not of the action alone. Header order and the blank before the semicolon in
  // Content-Type are part of the comparison.
  return "POST /ctl/IPConn HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gw.HTTP().Port()) +
         "\r\nContent-Type: text/xml ; charset=\"utf-8\"\r\n"
         "User-Agent: Darwin/10.0.0, UPnP/1.0, MiniUPnPc/1.3\r\n"
         "SOAPAction: \"urn:" +
         domain + ":service:WANIPConnection:1#" + action +
         "\"\r\nConnection: Close\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
         "Content-Length: " +
         std::to_string(bodyLen) + "\r\n\r\n";
}

// The CR LF before the Body element belongs to the envelope, so it counts toward Content-Length
// too.
std::string envelope(const std::string& body) {
  return "<?xml version=\"1.0\" ?><s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>" +
         body + "</s:Body></s:Envelope>";
}

TEST(UPnPSOAP, ThreeActionsByteForByte) {
  for (const std::string domain : {"schemas-upnp-org", "example-org"}) {
    SCOPED_TRACE(domain);
    FakeGateway gw;
    // Built straight from the fake's control URL, so no discovery takes place and the three SOAP
    // posts are the whole traffic.
    upnpNAT nat(gw.ControlURL(), "192.0.2.10", domain);
    // The rest of an action's start tag after its name, including the CR LF that follows it; the
    // three bodies share it.
    const std::string u = " xmlns:u=\"urn:" + domain + ":service:WANIPConnection:1\">\r\n";

    common::Bytes ip;
    ASSERT_FALSE(nat.GetExternalAddress(ip));
    EXPECT_EQ(ip, (common::Bytes{203, 0, 113, 5}));
    int mapped = 0;
    ASSERT_FALSE(nat.AddPortMapping("tcp", 8770, 46656, "torvane", 0, mapped));
    EXPECT_EQ(mapped, 8770);
    ASSERT_FALSE(nat.DeletePortMapping("tcp", 8770, 46656));

    // Listed in the order of the calls above, because reqs[i] is compared with want[i]. The
    // internal port 46656 passed to DeletePortMapping does not appear in its body: remote host,
    // external port and protocol identify the mapping.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"GetExternalIPAddress",
         envelope("<u:GetExternalIPAddress" + u + "</u:GetExternalIPAddress>")},
        {"AddPortMapping",
         envelope("<u:AddPortMapping" + u +
                  "<NewRemoteHost></NewRemoteHost><NewExternalPort>8770</NewExternalPort>"
                  "<NewProtocol>tcp</NewProtocol><NewInternalPort>46656</NewInternalPort>"
                  "<NewInternalClient>192.0.2.10</NewInternalClient><NewEnabled>1</NewEnabled>"
                  "<NewPortMappingDescription>torvane</NewPortMappingDescription>"
                  "<NewLeaseDuration>0</NewLeaseDuration></u:AddPortMapping>")},
        {"DeletePortMapping",
         envelope("<u:DeletePortMapping" + u +
                  "<NewRemoteHost></NewRemoteHost><NewExternalPort>8770</NewExternalPort>"
                  "<NewProtocol>tcp</NewProtocol></u:DeletePortMapping>")},
    };
    auto reqs = gw.HTTP().Requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(reqs[i].head, soapHead(gw, want[i].first, want[i].second.size(), domain));
      EXPECT_EQ(reqs[i].body, want[i].second);
    }
  }
}

TEST(UPnPSOAP, ExternalAddressReplies) {
  struct Case {
    std::string name;
    std::string reply;  // the whole HTTP reply
    bool wantErr;
    common::Bytes wantIP;
  };
  // Text that is no address is not an error: the call succeeds with empty bytes. A reply with the
  // wrong SOAP structure is an error, even when a valid address sits inside an envelope of a
  // foreign namespace. The last case has neither Content-Length nor chunking, so its body ends
  // where the connection closes.
  const std::vector<Case> cases = {
      {"IPv6",
       testing::Reply(200, testing::ExternalIPReply("2001:db8::7")),
       false,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}},
      {"not an IP", testing::Reply(200, testing::ExternalIPReply("garbage")), false, {}},
      {"empty", testing::Reply(200, testing::ExternalIPReply("")), false, {}},
      {"no body element",
       testing::Reply(200, "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"/>"),
       true,
       {}},
      {"envelope of another namespace",
       testing::Reply(200,
                      "<s:Envelope xmlns:s=\"urn:other\"><s:Body>"
                      "<GetExternalIPAddressResponse><NewExternalIPAddress>1.2.3.4"
                      "</NewExternalIPAddress></GetExternalIPAddressResponse></s:Body>"
                      "</s:Envelope>"),
       true,
       {}},
      {"no response element",
       testing::Reply(200,
                      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                      "<s:Body/></s:Envelope>"),
       true,
       {}},
      {"not XML", testing::Reply(200, "no xml"), true, {}},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [] {
             // Splits the reply into a chunk of 10 bytes, announced as hex a, and one with the
             // remainder, then adds the zero chunk that ends the body. The cut falls inside the
             // XML, so the client has to join the chunks before parsing.
             std::string b = testing::ExternalIPReply("198.51.100.9");
             auto hex = [](size_t n) { return common::Fmt("%zx", n); };
             return hex(10) + "\r\n" + b.substr(0, 10) + "\r\n" + hex(b.size() - 10) + "\r\n" +
                    b.substr(10) + "\r\n0\r\n\r\n";
           }(),
       false,
       {198, 51, 100, 9}},
      {"read to the end",
       "HTTP/1.0 200 OK\r\n\r\n" + testing::ExternalIPReply("198.51.100.8"),
       false,
       {198, 51, 100, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    gw.Set([&](FakeGateway::Settings& s) { s.rawReply["GetExternalIPAddress"] = c.reply; });
    upnpNAT nat(gw.ControlURL(), "192.0.2.10", "schemas-upnp-org");
    // Starts non-empty, so the cases that expect no address also prove that old content is
    // cleared.
    common::Bytes ip = {1};
    common::Error err = nat.GetExternalAddress(ip);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << err.String();
    if (!c.wantErr) {
      EXPECT_EQ(ip, c.wantIP);
    }
  }
}

TEST(UPnPSOAP, StatusErrors) {
  FakeGateway gw;
  // Three different codes, so that an error text carrying the status of another action would be
  // noticed.
  gw.Set([](FakeGateway::Settings& s) {
    s.actionStatus = {
        {"AddPortMapping", 500}, {"DeletePortMapping", 401}, {"GetExternalIPAddress", 400}};
  });
  upnpNAT nat(gw.ControlURL(), "192.0.2.10", "schemas-upnp-org");
  // No port is -1, so finding it unchanged shows that a refused mapping leaves the output alone.
  int mapped = -1;
  EXPECT_EQ(nat.AddPortMapping("tcp", 1, 2, "d", 0, mapped).String(),
            "Error 500 for AddPortMapping");
  EXPECT_EQ(mapped, -1);
  EXPECT_EQ(nat.DeletePortMapping("tcp", 1, 2).String(), "Error 401 for DeletePortMapping");
  common::Bytes ip;
  EXPECT_EQ(nat.GetExternalAddress(ip).String(), "Error 400 for GetExternalIPAddress");
}

TEST(UPnPSOAP, DomainCannotAddHeaders) {
  FakeGateway gw;
  // The domain is copied into the SOAPAction header, where a CR LF would end the line and turn the
  // rest into a header of its own. The call has to fail before a request goes out, hence the empty
  // request list.
  upnpNAT nat(gw.ControlURL(), "192.0.2.10", "x\r\nX-Evil: 1");
  common::Bytes ip;
  EXPECT_TRUE(nat.GetExternalAddress(ip));
  EXPECT_TRUE(gw.HTTP().Requests().empty());
}

// Protocol time spent by f, on a clock running 20 times faster than real time.
template <class F>
std::chrono::steady_clock::duration timed(F f) {
  common::ScaledClock clock(20);
  common::ScopedClock scope(&clock);
  // Taken after the clock is in scope, so the result covers f alone. One second on this clock is
  // 50 ms of real time, which is the slack that the callers' upper bounds of a timeout plus 1s
  // leave.
  auto start = clock.Now();
  f();
  return clock.Now() - start;
}

TEST(UPnPLimits, SilentAndOversizedReplies) {
  // One byte over the limit. The literals below, 1048577 and hex 100001, are the same number, 2^20
  // + 1, and have to be changed together with kMaxBodySize to keep matching this string.
  const std::string big(kMaxBodySize + 1, 'x');
  struct Case {
    std::string name;
    std::string reply;
    // Lower bound on the protocol time. A silent peer must use up the full kHTTPTimeout, while an
    // oversized reply may be refused at once, so those cases have 0s.
    std::chrono::seconds atLeast;
  };
  const std::vector<Case> cases = {
      {"silent", "", kHTTPTimeout},
      {"declared too large", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n" + big, 0s},
      {"streamed too large", "HTTP/1.1 200 OK\r\n\r\n" + big, 0s},
      {"chunk too large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + big,
       0s},
      {"header too large", "HTTP/1.1 200 OK\r\nX: " + big + "\r\n\r\n", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    // The same reply is scripted for the description path and for the SOAP action, so one case
    // covers the GET and the POST.
    gw.Set([&](FakeGateway::Settings& s) {
      s.rawReply["/rootDesc.xml"] = c.reply;
      s.rawReply["AddPortMapping"] = c.reply;
    });
    std::string url, domain;
    common::Error descErr, soapErr;
    auto d1 =
        timed([&] { descErr = getServiceURL(gw.HTTP().Base() + "/rootDesc.xml", url, domain); });
    upnpNAT nat(gw.ControlURL(), "192.0.2.10", "schemas-upnp-org");
    int mapped = 0;
    auto d2 = timed([&] { soapErr = nat.AddPortMapping("tcp", 1, 2, "d", 0, mapped); });
    // Both exchanges must fail, and neither may outlast the timeout by a second, whether the peer
    // says nothing or sends too much.
    for (const auto& [err, d] : {std::pair{descErr, d1}, std::pair{soapErr, d2}}) {
      EXPECT_TRUE(err);
      EXPECT_GE(d, c.atLeast) << err.String();
      EXPECT_LT(d, kHTTPTimeout + 1s) << err.String();
    }
  }
}

TEST(UPnPLimits, NoGatewayEndsAfterTheSearchTime) {
  // No answers are set on this fake, so the search can end by its deadline alone.
  FakeSSDP silent;
  Options o;
  o.SSDPAddr = silent.Addr();
  // Port 0 lets the system pick a free one, so parallel runs do not collide.
  o.SSDPLocalAddr = "127.0.0.1:0";
  o.LANAddress = "192.0.2.10";
  common::Error err;
  auto d = timed([&] { EXPECT_FALSE(Discover(err, o)); });
  EXPECT_NE(err.String().find("i/o timeout"), std::string::npos) << err.String();
  EXPECT_GE(d, kSearchTimeout);
  EXPECT_LT(d, kSearchTimeout + 1s);
  // One pass sent before the deadline; the next send found it passed.
  EXPECT_EQ(silent.Received().size(), 1u);
}

TEST(UPnPLimits, AnswersAreCutTo1024Bytes) {
  FakeGateway gw;
  // The location header lies past the first 1024 bytes: the cut answer has none.
  std::string answer = gw.Answer();
  // The padding line takes 7 + 1100 + 2 = 1109 bytes, so LOCATION starts beyond byte 1024 wherever
  // it stood before. The insert relies on the stock answer spelling the header in capitals.
  answer.insert(answer.find("LOCATION"), "X-Pad: " + std::string(1100, 'p') + "\r\n");
  gw.SSDP().SetAnswers({answer});
  common::Error err;
  auto d = timed([&] { EXPECT_FALSE(Discover(err, gw.Opts())); });
  EXPECT_TRUE(gw.HTTP().Requests().empty());
  // An answer without a location does not end the search, so Discover goes on listening until the
  // search time is over.
  EXPECT_GE(d, kSearchTimeout);
}

// The probe against the fake gateway, whose external address is 127.0.0.1: with the
// external port equal to the internal one the hairpin connection reaches the probe.
TEST(UPnPProbe, HairpinSucceedsAndFails) {
  struct Case {
    std::string name;
    bool samePorts;
    std::map<std::string, int> status;
    bool wantMapping, wantHairpin;
    std::string wantErr;
  };
  // Capabilities and error are judged separately. A refused delete still reports mapping and
  // hairpin as working, next to its error, whereas a missing external address means that no
  // mapping is reported at all.
  const std::vector<Case> cases = {
      {"hairpin", true, {}, true, true, ""},
      {"nothing on the external port", false, {}, true, false, ""},
      {"mapping refused",
       true,
       {{"AddPortMapping", 500}},
       false,
       false,
       "Port mapping error: Error 500 for AddPortMapping"},
      {"no external address",
       true,
       {{"GetExternalIPAddress", 500}},
       false,
       false,
       "External address error: Error 500 for GetExternalIPAddress"},
      {"delete refused",
       true,
       {{"DeletePortMapping", 500}},
       true,
       true,
       "Error 500 for DeletePortMapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    gw.Set([&](FakeGateway::Settings& s) {
      s.externalIP = "127.0.0.1";
      s.actionStatus = c.status;
    });
    Options o = gw.Opts();
    o.ProbeInternalPort = testing::FreePort();
    // With two different ports nothing is expected to listen on the external one, so the hairpin
    // connection fails although the mapping itself was accepted.
    o.ProbeExternalPort = c.samePorts ? o.ProbeInternalPort : testing::FreePort();
    common::Error err;
    UPNPCapabilities caps;
    auto d = timed([&] { caps = Probe(err, o); });
    EXPECT_EQ(caps.PortMapping, c.wantMapping);
    EXPECT_EQ(caps.Hairpin, c.wantHairpin);
    // A nil error is compared as empty text, which lets the table use an empty wantErr for
    // success.
    EXPECT_EQ(err.IsNil() ? "" : err.String(), c.wantErr);
    // The probe waits for the hairpin connection only once its test data went out.
    if (c.wantHairpin) {
      EXPECT_GE(d, kHairpinWait);
    }
    if (c.wantMapping) {
      auto add = gw.Actions("AddPortMapping");
      ASSERT_EQ(add.size(), 1u);
      EXPECT_NE(add[0].body.find("<NewExternalPort>" + std::to_string(o.ProbeExternalPort) +
                                 "</NewExternalPort><NewProtocol>tcp</NewProtocol>"
                                 "<NewInternalPort>" +
                                 std::to_string(o.ProbeInternalPort) + "</NewInternalPort>"),
                std::string::npos);
      EXPECT_NE(add[0].body.find("Torvane UPnP Probe"), std::string::npos);
      // The mapping must be removed once, also when the hairpin attempt failed. The fake records
      // refused requests too, so the case with the refused delete counts one as well.
      EXPECT_EQ(gw.Actions("DeletePortMapping").size(), 1u);
    }
  }
}

TEST(UPnPProbe, NoGateway) {
  FakeSSDP silent;
  Options o;
  o.SSDPAddr = silent.Addr();
  o.SSDPLocalAddr = "127.0.0.1:0";
  common::Error err;
  UPNPCapabilities caps;
  timed([&] { caps = Probe(err, o); });
  EXPECT_FALSE(caps.PortMapping);
  EXPECT_FALSE(caps.Hairpin);
  // rfind with position 0 tests for a prefix. What follows is the discovery error, whose wording
  // is not fixed here.
  EXPECT_EQ(err.String().rfind("NAT upnp could not be discovered: ", 0), 0u) << err.String();
}

}  // namespace
}  // namespace p2p::upnp
