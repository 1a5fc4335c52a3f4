// The consensus, events and network parts, and the time text of the consensus state.
#include <ctime>

#include "kelvodb/pipe/pipe_internal.h"

namespace kelvodb::pipe {

// Writes date, time, numeric offset and zone name, such as "1970-01-01 00:00:00 +0000 UTC". The
// offset is added to the seconds first, and the calendar fields are then computed as if the result
// were UTC.
std::string TimeText(const common::Time& t) {
  int32_t offset = t.IsZero() ? 0 : t.DisplayOffset();
  int64_t local = t.sec + offset;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  // Division rounds towards zero, so times before 1970 need a correction. For a local value of -1,
  // days is 0 and secs is -1; this makes them -1 and 86399, which is 23:59:59 on the day before.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  common::CivilDate d = common::CivilFromDays(days);
  std::string out =
      common::Fmt("%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(d.year), d.month,
                  d.day, static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  if (t.nsec != 0) {
    // Nine digits keep the leading zeros that give the fraction its scale, and only trailing zeros
    // are cut: 5000000 nanoseconds become "005000000" and then ".005".
    std::string frac = common::Fmt("%09d", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // The sign is written separately, so hours and minutes are taken from the absolute value: -16200
  // seconds give "-0430".
  int32_t a = offset < 0 ? -offset : offset;
  std::string numeric = common::Fmt("%c%02d%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  out += " " + numeric + " ";
  // The zone's name: the local zone's abbreviation, UTC for offset 0 shown as such, the
  // numeric offset again for a zone without a name.
  if (t.offset == common::Time::kLocal && !t.IsZero()) {
    // Uses the unshifted seconds, because localtime_r applies the local zone itself. If it yields
    // no name, the code falls through to the numeric form below.
    time_t s = static_cast<time_t>(t.sec);
    struct tm tm {};
    if (localtime_r(&s, &tm) != nullptr && tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') {
      out += tm.tm_zone;
      return out;
    }
  }
  out += offset == 0 ? "UTC" : numeric;
  return out;
}

namespace detail {

namespace {

// A null set gives an empty list. The list shares ownership of the validators that the set hands
// out.
std::vector<std::shared_ptr<state::Validator>> listOf(const state::ValidatorSet* set) {
  std::vector<std::shared_ptr<state::Validator>> out;
  if (set == nullptr) return out;
  set->Iterate([&](uint64_t, std::shared_ptr<state::Validator> v) {
    out.push_back(std::move(v));
    return false;
  });
  return out;
}

}  // namespace

Result<ConsensusState> consensus::State() {
  ::consensus::RoundState rs = consensusState_->GetRoundState();
  // All fields are filled from the single round state fetched above, so height, round and step
  // belong together.
  ConsensusState out;
  out.Height = rs.Height;
  out.Round = rs.Round;
  out.Step = static_cast<uint8_t>(rs.Step);
  out.StartTime = TimeText(rs.StartTime);
  out.CommitTime = TimeText(rs.CommitTime);
  out.Validators = listOf(rs.Validators.get());
  out.Proposal = rs.Proposal;
  return {std::move(out), common::Error()};
}

Result<ValidatorList> consensus::Validators() {
  // The height and both validator lists are read from this one state object; fetching it again
  // between them could mix two heights.
  std::shared_ptr<state::State> st = consensusState_->GetState();
  ValidatorList out;
  out.BlockHeight = st->LastBlockHeight;
  out.BondedValidators = listOf(st->BondedValidators.get());
  out.UnbondingValidators = listOf(st->UnbondingValidators.get());
  return {std::move(out), common::Error()};
}

Result<bool> events::Subscribe(const std::string& subId, const std::string& event,
                               EventCallback cb) {
  eventSwitch_->AddListenerForEvent(subId, event, std::move(cb));
  return {true, common::Error()};
}

// Takes no event name: the subscription id given to Subscribe is all that identifies what to
// remove.
Result<bool> events::Unsubscribe(const std::string& subId) {
  eventSwitch_->RemoveListener(subId);
  return {true, common::Error()};
}

Result<std::string> network::ClientVersion() { return {configString("version"), common::Error()}; }

Result<std::string> network::Moniker() { return {configString("moniker"), common::Error()}; }

Result<std::vector<std::string>> network::Listeners() {
  return {p2pSwitch_->Listeners(), common::Error()};
}

Result<bool> network::Listening() { return {!p2pSwitch_->Listeners().empty(), common::Error()}; }

namespace {

std::shared_ptr<pipe::Peer> peerOf(const PeerInfo& p) {
  auto out = std::make_shared<pipe::Peer>();
  out->NodeInfo = p.NodeInfo;
  out->IsOutbound = p.IsOutbound;
  return out;
}

}  // namespace

Result<std::vector<std::shared_ptr<pipe::Peer>>> network::Peers() {
  std::vector<std::shared_ptr<pipe::Peer>> out;
  for (const PeerInfo& p : p2pSwitch_->Peers()) out.push_back(peerOf(p));
  return {std::move(out), common::Error()};
}

// Searches the current peers one by one for an exact match of the key text. An unknown address
// gives a null peer without an error, so callers must check the pointer.
Result<std::shared_ptr<pipe::Peer>> network::Peer(const std::string& address) {
  for (const PeerInfo& p : p2pSwitch_->Peers()) {
    if (p.Key == address) return {peerOf(p), common::Error()};
  }
  return {nullptr, common::Error()};
}

Result<NetworkInfo> network::Info() {
  NetworkInfo info;
  // The errors of these calls can be left out because ClientVersion, Moniker and Peers return an
  // empty error on every path.
  info.ClientVersion = ClientVersion().value;
  info.Moniker = Moniker().value;
  info.Listeners = p2pSwitch_->Listeners();
  // Derived from the list just stored instead of calling Listening, so that the two fields cannot
  // contradict each other.
  info.Listening = !info.Listeners.empty();
  info.Peers = Peers().value;
  return {std::move(info), common::Error()};
}

}  // namespace detail

}  // namespace kelvodb::pipe
