/*
 * Exchanges addresses with peers and keeps outbound connections topped up. AddPeer and Receive
 * handle the messages and work directly on the shared book, while a background thread repeatedly
 * calls pickAddressesToDial and starts one dial thread per result. These threads share a Core
 * through shared_ptr, so its state lasts as long as they do; its quit channel tells them to end,
 * and its mutex guards the thread handles. Stop has to precede Wait, because the background loop
 * ends only once quit is closed.
 */
#include "engine/p2p/pex/pex_reactor.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/binary/codec.h"
#include "engine/binary/register.h"
#include "engine/common/channel.h"
#include "engine/common/clock.h"
#include "engine/common/os.h"
#include "engine/common/repeat_timer.h"
#include "engine/logger/logger.h"
#include "engine/p2p/peer.h"

namespace p2p::pex {
namespace {

// The logger is built on first use, which C++ makes thread-safe for a local static.
const logger::Logger& rlog() {
  static const logger::Logger l = logger::New("module", "p2p");
  return l;
}

}  // namespace

std::string pexRequestMessage::String() const { return "[pexRequest]"; }

// Absent addresses are printed as "<nil>" because Receive logs a message before it checks the list
// for them.
std::string pexAddrsMessage::String() const {
  std::string out = "[pexAddrs [";
  for (size_t i = 0; i < Addrs.size(); ++i) {
    if (i > 0) out += " ";
    out += Addrs[i] ? Addrs[i]->String() : "<nil>";
  }
  return out + "]]";
}

void Init() {
  static std::once_flag once;
  // Concurrent callers wait here until the registration is complete, so none returns with the
  // codec half set up.
  std::call_once(once, [] {
    binary::RegisterInterface<PexMessage>(binary::ConcreteType<pexRequestMessage>(msgTypeRequest),
                                          binary::ConcreteType<pexAddrsMessage>(msgTypeAddrs));
  });
}

std::tuple<uint8_t, std::shared_ptr<PexMessage>, common::Error> DecodeMessage(common::ByteSpan bz) {
  // Needed before bz[0] is read below. The type 0 returned here means nothing by itself; the error
  // tells it from a real 0x00 byte.
  if (bz.empty()) return {0, nullptr, common::ErrEOF};
  common::Error err;
  auto msg = binary::ReadBinaryBytes<std::shared_ptr<PexMessage>>(bz, err);
  // After an error the partly read message is dropped, so callers never see one.
  return {bz[0], err ? nullptr : std::move(msg), err};
}

std::vector<NetAddress> pickAddressesToDial(const EnsurePeersEnv& env) {
  const Switch::PeerCounts counts = env.numPeers();
  // Dials in progress count as connections, or each run would dial for the same gap again. With 3
  // outbound and 2 dialing, 10 - 5 leaves 5 slots, and the bias below is 3 * 10 + 10 = 40; from 8
  // outbound on it stays at 90.
  const int64_t numToDial = kMinNumOutboundPeers - (counts.outbound + counts.dialing);
  rlog().Debug("Ensure peers", "numOutPeers", counts.outbound, "numDialing", counts.dialing,
               "numToDial", numToDial);
  if (numToDial <= 0) return {};
  // The more outbound peers we have, the more we try unproven addresses.
  const int64_t newBias = std::min<int64_t>(counts.outbound, 8) * 10 + 10;

  // Keyed by IP without the port, so one run doesn't dial two ports of the same host.
  std::unordered_map<std::string, NetAddress> toDial;  // by IP text
  for (int64_t slot = 0; slot < numToDial; ++slot) {
    for (int attempt = 0; attempt < kPickTriesPerSlot; ++attempt) {
      std::optional<NetAddress> pick = env.pickAddress(newBias);
      // Ends this slot only; later slots still ask the book.
      if (!pick) break;
      const std::string ip = pick->IPString();
      // A rejected pick uses up one of the slot's tries. After kPickTriesPerSlot rejections the
      // slot stays empty, which keeps the loop finite when the book holds few usable addresses.
      if (toDial.count(ip) != 0 || env.isDialing(*pick) || env.hasPeer(ip)) continue;
      rlog().Debug("Will dial address", "addr", *pick);
      toDial.emplace(ip, std::move(*pick));
      break;
    }
  }
  std::vector<NetAddress> out;
  out.reserve(toDial.size());
  for (auto& [ip, addr] : toDial) out.push_back(std::move(addr));
  return out;
}

// What the reactor's threads share with it; each thread holds it, so it lives as long as
// the last of them.
struct PEXReactor::Core : std::enable_shared_from_this<PEXReactor::Core> {
  explicit Core(std::shared_ptr<AddrBook> b) : book(std::move(b)) {}

  void ensurePeersRoutine();
  void ensurePeers();
  // Joins the dial threads that have ended. REQUIRES: mu held.
  void reapLocked();

  const std::shared_ptr<AddrBook> book;
  common::Channel<common::Empty> quit;
  EnsurePeersEnv env;  // set before the thread starts, read-only afterwards

  struct Dial {
    std::thread thread;
    // Set by the thread as its last step and shared with it, so the flag stays valid while the
    // Dial is moved within the vector.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu;  // guards ensureThread and dials
  std::thread ensureThread;
  std::vector<Dial> dials;
};

void PEXReactor::Core::ensurePeersRoutine() {
  // Stop cuts the first sleep short; the run after it still comes, as it would after a
  // full sleep, but starts no dial.
  quit.ReceiveFor(std::chrono::milliseconds(common::RandUint64n(kEnsurePeersFirstSleepMs)));
  ensurePeers();
  // Created after the first run, so the period is counted from there and not from the random
  // delay.
  auto timer = common::NewRepeatTimer("pex", kEnsurePeersPeriod);
  for (;;) {
    std::optional<common::Time> tick;
    // Select returns the index of the case that fired; 0 is quit, the first in the list.
    if (common::Select({quit.RecvCase(), timer->Ch.RecvCase(&tick)}) == 0) break;
    ensurePeers();
  }
  timer->Stop();
}

void PEXReactor::Core::reapLocked() {
  // Running dials go to the front and ended ones to the back. The joins are short, since an ended
  // thread has nothing left to do after setting its flag.
  auto ended =
      std::partition(dials.begin(), dials.end(), [](const Dial& d) { return !d.done->load(); });
  for (auto it = ended; it != dials.end(); ++it) it->thread.join();
  dials.erase(ended, dials.end());
}

void PEXReactor::Core::ensurePeers() {
  // Picking calls into the switch and the book, so it happens before mu is taken.
  std::vector<NetAddress> picked = pickAddressesToDial(env);
  std::scoped_lock lock(mu);
  reapLocked();
  for (NetAddress& addr : picked) {
    // Checked for each address, so a Stop during the loop prevents the remaining dials.
    if (quit.Closed()) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread holds what it uses: the core, and env's functions hold the book.
    std::thread t([env = env, addr = std::move(addr), done, self = shared_from_this()] {
      // Stop may have run between the creation of the thread and this point.
      if (!self->quit.Closed()) {
        common::Error err = env.dial(addr);
        // Only a failed dial is recorded as an attempt, which counts against the address in the
        // book.
        if (err) env.markAttempt(addr);
      }
      done->store(true);
    });
    dials.push_back(Dial{std::move(t), std::move(done)});
  }
}

PEXReactor::PEXReactor(Token, std::shared_ptr<AddrBook> book)
    : book_(std::move(book)), core_(std::make_shared<Core>(book_)) {
  // The check can follow the creation of the Core, which merely stores the pointer.
  if (!book_) throw common::Panic("PEXReactor without an address book");
}

std::shared_ptr<PEXReactor> NewPEXReactor(std::shared_ptr<AddrBook> book) {
  Init();
  return std::make_shared<PEXReactor>(PEXReactor::Token{}, std::move(book));
}

// Both calls are harmless if the owner made them already: Stop acts once, and a second Wait finds
// no threads to join.
PEXReactor::~PEXReactor() {
  Stop();
  Wait();
}

void PEXReactor::SetEnsurePeersEnv(EnsurePeersEnv env) { core_->env = std::move(env); }

void PEXReactor::Start(Switch* sw) {
  uint32_t expected = 0;
  // The exchange lets one caller through, even when several call at once.
  if (!started_.compare_exchange_strong(expected, 1)) return;
  rlog().Info("Starting PEXReactor");
  // An environment set beforehand wins over the switch. The functions built here hold the book by
  // shared_ptr but sw as a plain pointer, so the switch must outlive the threads.
  if (!core_->env.numPeers && sw != nullptr) {
    std::shared_ptr<AddrBook> book = book_;
    core_->env = EnsurePeersEnv{
        [sw] { return sw->NumPeers(); },
        [sw](const NetAddress& a) { return sw->IsDialing(a); },
        [sw](const std::string& key) { return sw->Peers()->Has(key); },
        [book](int64_t bias) { return book->PickAddress(bias); },
        [sw](const NetAddress& a) {
          common::Error err;
          sw->DialPeerWithAddress(a, err);
          return err;
        },
        [book](const NetAddress& a) { book->MarkAttempt(a); },
    };
  }
  if (!core_->env.numPeers) return;  // nothing to dial through
  std::scoped_lock lock(core_->mu);
  core_->ensureThread = std::thread([core = core_] { core->ensurePeersRoutine(); });
}

void PEXReactor::Stop() {
  uint32_t expected = 0;
  // Guards quit against being closed twice.
  if (!stopped_.compare_exchange_strong(expected, 1)) return;
  rlog().Info("Stopping PEXReactor");
  core_->quit.Close();
}

void PEXReactor::Wait() {
  std::thread ensure;
  {
    std::scoped_lock lock(core_->mu);
    // The handle is moved out so that the join happens without mu, which the thread itself needs
    // in order to finish.
    ensure = std::move(core_->ensureThread);
  }
  // The ensure thread takes mu to start dials: join it before collecting them.
  if (ensure.joinable()) ensure.join();
  std::vector<Core::Dial> dials;
  {
    std::scoped_lock lock(core_->mu);
    // No new dials can appear now that the ensure thread has ended, so this takes the complete
    // list.
    dials.swap(core_->dials);
  }
  for (auto& d : dials) d.thread.join();
}

std::vector<ChannelDescriptor> PEXReactor::GetChannels() {
  ChannelDescriptor ch;
  ch.Id = PexChannel;
  ch.Priority = 1;
  ch.SendQueueCapacity = 10;
  ch.RecvMessageCapacity = kPexRecvMessageCapacity;
  return {ch};
}

void PEXReactor::AddPeer(const std::shared_ptr<Peer>& peer) {
  // Peers that connected to us get nothing unasked; they can send a request.
  if (!peer->IsOutbound()) return;
  SendAddrs(peer, book_->OurAddresses());
  if (book_->NeedMoreAddrs()) RequestPEX(peer);
}

void PEXReactor::RemovePeer(const std::shared_ptr<Peer>&, const common::Error&) {}

void PEXReactor::Receive(uint8_t, const std::shared_ptr<Peer>& src, const common::Bytes& msgBytes) {
  // Checked first, because DecodeMessage would report an empty input as an ordinary error and the
  // peer would not be stopped.
  if (msgBytes.empty()) throw common::Panic("PEX message of zero bytes");
  auto [type, msg, err] = DecodeMessage(msgBytes);
  if (err) {
    rlog().Warn("Error decoding message", "error", err);
    return;
  }
  if (msg) {
    rlog().Info("Received message", "msg", *msg);
  } else {
    rlog().Info("Received message", "msg", "<nil>");
  }
  // A null message, from type byte 0x00, fails both casts and ends in the warning below.
  if (dynamic_cast<const pexRequestMessage*>(msg.get()) != nullptr) {
    SendAddrs(src, book_->GetSelection());
  } else if (const auto* addrs = dynamic_cast<const pexAddrsMessage*>(msg.get())) {
    // The sender is recorded as the source, which helps to decide the bucket and so limits how
    // many buckets one group of peers can fill.
    const NetAddress& from = src->Connection()->RemoteAddress;
    for (const auto& a : addrs->Addrs) {
      // Those before it are kept: they were good.
      if (!a) throw common::Panic("PEX address list holds an absent address");
      book_->AddAddress(*a, from);
    }
  } else {
    rlog().Warn(common::Fmt("Unknown message type %s", msg ? "p2p.PexMessage" : "<nil>"));
  }
}

void PEXReactor::RequestPEX(const std::shared_ptr<Peer>& peer) {
  peer->Send(PexChannel, pexRequestMessage());
}

void PEXReactor::SendAddrs(const std::shared_ptr<Peer>& peer,
                           const std::vector<NetAddress>& addrs) {
  pexAddrsMessage msg;
  msg.Addrs.reserve(addrs.size());
  // Each address is copied, because the message holds pointers so that it can express absent
  // entries.
  for (const NetAddress& a : addrs) msg.Addrs.push_back(std::make_shared<NetAddress>(a));
  peer->Send(PexChannel, msg);
}

}  // namespace p2p::pex
