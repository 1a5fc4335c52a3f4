// p2p_test_node: one switch with a reactor that owns the node's six channels, driven line by
// line on standard input and reporting on standard output, for multi-process tests.
//
//   p2p_test_node <listen host:port> <moniker>
//
// Commands (one per line):
//   dial <host:port>              -> "dialed <key>" or "dialfail <error>"
//   send <key> <ch hex> <text>    -> "sent <ch> <1|0>"
//   broadcast <ch hex> <text>     -> "broadcast <ch> <succeeded>/<peers>"
//   peers                         -> "peers <key>,<key>,..."
//   quit                          -> stops the switch and exits 0 (so does end of input)
// Reports: "listening <external address>", "added <key> <moniker>",
// "recv <ch> <key> <text>", "removed <key> <reason>". The log goes to standard error.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "engine/logger/handler.h"
#include "engine/logger/logger.h"
#include "engine/p2p/listener.h"
#include "engine/p2p/peer.h"
#include "engine/p2p/reactor.h"
#include "engine/p2p/switch.h"

namespace {

std::mutex gOutMu;

void say(const std::string& line) {
  std::scoped_lock lock(gOutMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string hex(uint8_t b) { return common::Fmt("%02X", b); }

// Keeps reports on one line whatever the peer sent.
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

p2p::ChannelDescriptor channel(uint8_t id, uint64_t priority, uint64_t queue) {
  p2p::ChannelDescriptor d;
  d.Id = id;
  d.Priority = priority;
  d.SendQueueCapacity = queue;
  return d;
}

class TestReactor final : public p2p::BaseReactor {
 public:
  std::vector<p2p::ChannelDescriptor> GetChannels() override {
    // The node's channels, in the order its reactors register them.
    return {channel(0x00, 1, 10),  channel(0x30, 5, 0), channel(0x40, 5, 100),
            channel(0x20, 5, 100), channel(0x21, 5, 2), channel(0x22, 5, 40)};
  }
  void AddPeer(const std::shared_ptr<p2p::Peer>& peer) override {
    say("added " + peer->Key + " " + oneLine(peer->Moniker));
  }
  void RemovePeer(const std::shared_ptr<p2p::Peer>& peer, const common::Error& reason) override {
    say("removed " + peer->Key + " " + oneLine(reason.String()));
  }
  void Receive(uint8_t chId, const std::shared_ptr<p2p::Peer>& peer,
               const common::Bytes& msg) override {
    say("recv " + hex(chId) + " " + peer->Key + " " + oneLine(std::string(msg.begin(), msg.end())));
  }
};

bool parseChannel(const std::string& text, uint8_t& ch) {
  try {
    size_t used = 0;
    unsigned long v = std::stoul(text, &used, 16);
    if (used != text.size() || v > 0xFF) return false;
    ch = static_cast<uint8_t>(v);
    return true;
  } catch (...) {
    return false;
  }
}

p2p::MsgBytes bytesOf(const std::string& text) {
  return std::make_shared<const common::Bytes>(text.begin(), text.end());
}

int run(const std::string& laddr, const std::string& moniker) {
  auto sw = p2p::NewSwitch();
  types::NodeInfo info;
  info.Moniker = moniker;
  info.ChainID = "netns_chain";
  info.Version = "0.3.0";
  auto listener = p2p::NewDefaultListener("tcp", laddr, false);
  info.Host = listener->ExternalAddress().IPString();
  info.P2PPort = listener->ExternalAddress().Port;
  sw->SetNodeInfo(info);
  sw->AddReactor("TEST", std::make_shared<TestReactor>());
  sw->AddListener(listener);
  sw->Start();
  say("listening " + listener->ExternalAddress().String());

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "dial") {
      std::string addr;
      in >> addr;
      common::Error err;
      auto peer = sw->DialPeerWithAddress(p2p::NewNetAddressString(addr), err);
      say(peer ? "dialed " + peer->Key : "dialfail " + oneLine(err.String()));
    } else if (cmd == "send") {
      std::string key, chText, text;
      in >> key >> chText >> text;
      uint8_t ch = 0;
      auto peer = sw->Peers()->Get(key);
      bool ok = parseChannel(chText, ch) && peer && peer->SendBytes(ch, bytesOf(text));
      say("sent " + chText + " " + (ok ? "1" : "0"));
    } else if (cmd == "broadcast") {
      std::string chText, text;
      in >> chText >> text;
      uint8_t ch = 0;
      if (!parseChannel(chText, ch)) {
        say("broadcast " + chText + " 0/0");
        continue;
      }
      p2p::BroadcastResults results = sw->BroadcastBytes(ch, bytesOf(text));
      size_t ok = 0;
      for (size_t i = 0; i < results->Cap(); ++i) {
        std::optional<bool> r = results->Receive();
        ok += r && *r ? 1 : 0;
      }
      say("broadcast " + chText + " " + std::to_string(ok) + "/" + std::to_string(results->Cap()));
    } else if (cmd == "peers") {
      std::string keys;
      for (const auto& p : *sw->Peers()->List()) keys += (keys.empty() ? "" : ",") + p->Key;
      say("peers " + keys);
    } else if (!cmd.empty()) {
      say("unknown " + cmd);
    }
  }
  sw->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <listen host:port> <moniker>\n", argv[0]);
    return 2;
  }
  // Standard output carries the reports; the log goes to standard error.
  logger::Root().SetHandler(logger::StreamHandler(stderr, logger::TerminalFormat()));
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "p2p_test_node: %s\n", e.what());
    return 1;
  }
}
