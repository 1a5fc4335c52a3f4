// pex_test_node: one switch with the peer-exchange reactor over an address book, driven line
// by line on standard input and reporting on standard output, for multi-process tests.
//
//   pex_test_node <listen host:port> <moniker> <book file> [<seed host:port>[,...]]
//
// It adds its listener's external address to the book as its own, starts the book and the
// switch, dials each seed and adds a seed it reached to the book with itself as the source.
//
// Commands (one per line):
//   book                 -> "book <addr>,<addr>,..." (sorted; the whole book below 33 entries)
//   peers                -> "peers <key>/<out|in>,..." (sorted)
//   send <key> <hex|->   -> the bytes ("-": none) on channel 0x00 to that peer: "sent <1|0>"
//   quit                 -> stops switch and book and exits 0 (so does end of input)
// Reports: "listening <external address>", "seed <addr> <ok|error text>",
// "added <key> <out|in>", "removed <key> <reason>". The log goes to standard error.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/logger/handler.h"
#include "engine/logger/logger.h"
#include "engine/p2p/listener.h"
#include "engine/p2p/peer.h"
#include "engine/p2p/pex/addrbook.h"
#include "engine/p2p/pex/pex_reactor.h"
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

std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

// Owns no channel; reports peers coming and going.
class Watcher final : public p2p::BaseReactor {
 public:
  void AddPeer(const std::shared_ptr<p2p::Peer>& peer) override {
    say("added " + peer->Key + (peer->IsOutbound() ? " out" : " in"));
  }
  void RemovePeer(const std::shared_ptr<p2p::Peer>& peer, const common::Error& reason) override {
    say("removed " + peer->Key + " " + oneLine(reason.String()));
  }
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::string joined(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

int run(const std::string& laddr, const std::string& moniker, const std::string& bookFile,
        const std::string& seeds) {
  p2p::pex::Init();
  auto book = p2p::pex::NewAddrBook(bookFile);
  auto pex = p2p::pex::NewPEXReactor(book);
  auto sw = p2p::NewSwitch();
  auto listener = p2p::NewDefaultListener("tcp", laddr, false);
  types::NodeInfo info;
  info.Moniker = moniker;
  info.ChainID = "netns_chain";
  info.Version = "0.3.0";
  info.Host = listener->ExternalAddress().IPString();
  info.P2PPort = listener->ExternalAddress().Port;
  sw->SetNodeInfo(info);
  sw->AddReactor("PEX", pex);
  sw->AddReactor("WATCH", std::make_shared<Watcher>());
  sw->AddListener(listener);
  book->AddOurAddress(listener->ExternalAddress());
  book->Start();
  sw->Start();
  say("listening " + listener->ExternalAddress().String());

  for (const auto& seed : split(seeds, ',')) {
    p2p::NetAddress addr = p2p::NewNetAddressString(seed);
    common::Error err;
    if (sw->DialPeerWithAddress(addr, err)) {
      book->AddAddress(addr, addr);
      say("seed " + seed + " ok");
    } else {
      say("seed " + seed + " " + oneLine(err.String()));
    }
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "book") {
      std::vector<std::string> addrs;
      for (const auto& a : book->GetSelection()) addrs.push_back(a.String());
      say("book " + joined(addrs));
    } else if (cmd == "peers") {
      std::vector<std::string> keys;
      for (const auto& p : *sw->Peers()->List()) {
        keys.push_back(p->Key + (p->IsOutbound() ? "/out" : "/in"));
      }
      say("peers " + joined(keys));
    } else if (cmd == "send") {
      std::string key, hex;
      in >> key >> hex;
      common::Error err;
      common::Bytes bytes = hex == "-" ? common::Bytes{} : common::HexDecode(hex, err);
      auto peer = sw->Peers()->Get(key);
      bool ok = !err && peer &&
                peer->SendBytes(p2p::pex::PexChannel,
                                std::make_shared<const common::Bytes>(std::move(bytes)));
      say(std::string("sent ") + (ok ? "1" : "0"));
    } else if (!cmd.empty()) {
      say("unknown " + cmd);
    }
  }
  sw->Stop();
  pex->Wait();
  book->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <listen host:port> <moniker> <book file> [seeds]\n", argv[0]);
    return 2;
  }
  // Standard output carries the reports; the log goes to standard error.
  logger::Root().SetHandler(logger::StreamHandler(stderr, logger::TerminalFormat()));
  try {
    return run(argv[1], argv[2], argv[3], argc == 5 ? argv[4] : "");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pex_test_node: %s\n", e.what());
    return 1;
  }
}
