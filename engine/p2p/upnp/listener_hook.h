// The listener's UPnP client: fills the listener's hook (p2p::UPNPDiscovery, with its
// Probe and Discover functions) with this module's Probe and Discover.
//
// The listener lives in module p2p, above this one, so its hook's types come in as the
// template argument: the node, which sees both modules, installs the client once at
// start-up, before it opens the listener:
//
//   p2p::SetUPNPDiscovery(p2p::upnp::ListenerHook<p2p::UPNPDiscovery>());
//
// A gateway whose external address is not an IP text gives the listener an error rather
// than an address without an IP, so the listener falls back to its interface address
// instead of advertising "<nil>".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/p2p/upnp/upnp.h"

namespace p2p::upnp {

// The error the listener sees for a gateway that gave no usable external address.
inline const common::Error& ErrNoExternalAddress() {
  static const common::Error e("UPnP gateway gave no external IP address");
  return e;
}

namespace detail {

template <class F>
struct ProbeArg;
template <class R, class A>
struct ProbeArg<std::function<R(A&)>> {
  using type = A;
};

// The listener's gateway interface over this module's NAT.
template <class Gateway>
class GatewayAdapter final : public Gateway {
 public:
  explicit GatewayAdapter(std::shared_ptr<NAT> nat) : nat_(std::move(nat)) {}

  common::Error GetExternalAddress(common::Bytes& ip) override {
    common::Bytes got;
    if (common::Error err = nat_->GetExternalAddress(got)) return err;
    if (got.empty()) return ErrNoExternalAddress();
    ip = std::move(got);
    return {};
  }
  common::Error AddPortMapping(const std::string& protocol, int externalPort, int internalPort,
                               const std::string& description, int timeout,
                               int& mappedPort) override {
    return nat_->AddPortMapping(protocol, externalPort, internalPort, description, timeout,
                                mappedPort);
  }

 private:
  std::shared_ptr<NAT> nat_;
};

}  // namespace detail

// Hook is a record with members Probe (std::function<Error(Capabilities&)>) and Discover
// (std::function<std::shared_ptr<Gateway>(Error&)>), Gateway having GetExternalAddress and
// AddPortMapping as NAT has them. opts is used by every call.
template <class Hook>
Hook ListenerHook(Options opts = Options()) {
  using GatewayPtr = decltype(std::declval<const Hook&>().Discover(std::declval<common::Error&>()));
  using Gateway = typename GatewayPtr::element_type;
  using Caps = typename detail::ProbeArg<decltype(Hook::Probe)>::type;
  Hook h;
  h.Probe = [opts](Caps& caps) {
    common::Error err;
    UPNPCapabilities c = Probe(err, opts);
    caps.PortMapping = c.PortMapping;
    caps.Hairpin = c.Hairpin;
    return err;
  };
  h.Discover = [opts](common::Error& err) -> GatewayPtr {
    std::shared_ptr<upnpNAT> nat = Discover(err, opts);
    if (!nat) return nullptr;
    return std::make_shared<detail::GatewayAdapter<Gateway>>(std::move(nat));
  };
  return h;
}

}  // namespace p2p::upnp
