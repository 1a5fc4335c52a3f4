/*
 * Connects HTTP routes to the node's pipe. Middlewares check one input each and store the parsed
 * value in the request context under a string key; the handler at the end of the chain reads it
 * back, calls the pipe and has the codec write the answer. Key and type must agree between a
 * middleware and its handler, as a lookup that finds nothing falls back to a default instead of
 * failing. Start registers the chains, and their handlers share one object holding the codec, the
 * pipe and the event subscriptions.
 */
#include "kelvodb/rest_server.h"

#include <charconv>

#include "engine/common/bytes.h"
#include "engine/common/io.h"
#include "kelvodb/methods.h"
#include "kelvodb/query_parser.h"
#include "util/address.h"

namespace kelvodb {

namespace {

using server::Context;

// Ends the request with status and an empty body; the error goes to the access log.
void fail(Context& c, int status, std::string err) {
  // The client learns only the status; the text goes to the request's error list instead of the
  // body.
  c.response.body.clear();
  c.Error(std::move(err));
  c.AbortWithStatus(status);
}

// The number parser's text for s, in the form clients of the system know from its logs.
std::string parseIntError(std::string_view s, const char* why) {
  std::string quoted = "\"";
  for (char ch : s) {
    // Quotes and backslashes in the input are escaped, so the closing quote stays recognizable:
    // a"b is reported as "a\"b".
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  quoted += '"';
  return "strconv.ParseInt: parsing " + quoted + ": " + why;
}

// An optional sign, then decimal digits, within 64 bits.
bool parseInt64(std::string_view s, int64_t& out, std::string& err) {
  std::string_view digits = s;
  bool neg = false;
  // Takes one sign at most. In "+-5" the rest is "-5", whose minus then fails the digit check.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Catches the empty text and a lone sign. The message quotes s, not digits, so the sign shows in
  // it.
  if (digits.empty()) {
    err = parseIntError(s, "invalid syntax");
    return false;
  }
  uint64_t mag = 0;
  // Needed because from_chars stops at the first character that is no digit and reports success:
  // "1.5" would be read as 1. It also makes a long text with a stray letter a syntax error rather
  // than a range error.
  for (char ch : digits) {
    if (ch < '0' || ch > '9') {
      err = parseIntError(s, "invalid syntax");
      return false;
    }
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  (void)end;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  // The negative side reaches one further: 9223372036854775808 is accepted after a minus and
  // refused without one. Numbers beyond 64 unsigned bits, such as twenty nines, are caught by ec
  // instead.
  if (ec != std::errc() || mag > kMaxPos + (neg ? 1 : 0)) {
    err = parseIntError(s, "value out of range");
    return false;
  }
  // Negates while still unsigned, where wrapping is defined; negating the signed form of 2^63
  // would overflow. For 5 the difference is 2^64 - 5, which converts to -5.
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

// A route's handler: its inputs come from the context, its answer from the pipe.
class Handlers {
 public:
  Handlers(std::shared_ptr<rpc::Codec> codec, std::shared_ptr<pipe::Pipe> pipe,
           std::shared_ptr<EventSubscriptions> subs)
      : codec_(std::move(codec)), pipe_(std::move(pipe)), subs_(std::move(subs)) {}

  // Common end of the handlers: a failed result becomes a 500 with its message in the access log,
  // a good one is moved into the codec's value and written.
  template <class T>
  void answer(Context& c, pipe::Result<T> r) const {
    if (r.err) return fail(c, 500, r.err.Message());
    write(c, rpc::Value::Of(std::move(r.value)));
  }

  void write(Context& c, const rpc::Value& v) const {
    common::BufferWriter buf;
    c.response.status = 200;
    // Encoded whole first: a failure leaves the body empty.
    if (codec_->Encode(v, buf)) return;
    c.response.body.assign(buf.bytes().begin(), buf.bytes().end());
  }

  // Decodes the request body into a fresh P; false (the request ended with 500) on failure.
  template <class P>
  bool body(Context& c, P& out) const {
    const std::string& b = c.request.body;
    common::BytesReader r(common::ByteSpan(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    // After a failure the request is already answered, so a handler must return at once when it
    // gets false, without touching out or the pipe.
    if (common::Error err = codec_->Decode(rpc::Target(out), r)) {
      fail(c, 500, err.Message());
      return false;
    }
    return true;
  }

  // Null is the ordinary case here, as parseQuery stores nothing when "q" is absent or empty. The
  // empty list then means no filtering.
  static std::vector<pipe::FilterData> filters(const Context& c) {
    const auto* f = c.GetAs<std::vector<pipe::FilterData>>("filters");
    return f == nullptr ? std::vector<pipe::FilterData>{} : *f;
  }
  // The fallback is static because a reference is returned; a local would be gone by the time the
  // caller reads it.
  static const common::Bytes& bytes(const Context& c, std::string_view key) {
    static const common::Bytes kNone;
    const auto* b = c.GetAs<common::Bytes>(key);
    return b == nullptr ? kNone : *b;
  }

  pipe::Pipe& p() const { return *pipe_; }
  EventSubscriptions& subs() const { return *subs_; }

 private:
  std::shared_ptr<rpc::Codec> codec_;
  std::shared_ptr<pipe::Pipe> pipe_;
  std::shared_ptr<EventSubscriptions> subs_;
};

// Puts a bare value into a record with one field, so that a height is answered as {"height":2} and
// not as a plain 2. An error passes through beside a default record, which answer does not write.
template <class Wrapper, class T>
pipe::Result<Wrapper> wrap(pipe::Result<T> r) {
  if (r.err) return {Wrapper{}, r.err};
  return {Wrapper{std::move(r.value)}, common::Error()};
}

}  // namespace

void parseQuery(Context& c) {
  std::string q = c.request.Query("q");
  // Leaves "filters" unset and lets the chain go on, so "/accounts?q=" gives the same answer as
  // "/accounts".
  if (q.empty()) return;
  std::vector<pipe::FilterData> list;
  if (common::Error err = _parseQuery(q, list)) {
    // Does not go through fail, which would empty the body and log the error; here the parser's
    // text is the answer itself.
    c.response.headers.Set("Content-Type", "text/plain; charset=utf-8");
    c.response.body = err.Message();
    c.AbortWithStatus(400);
    return;
  }
  c.Set("filters", std::move(list));
}

void addressParam(Context& c) {
  std::string_view a = c.Param("address");
  if (!util::IsAddress(a)) return fail(c, 400, "Malformed address param: " + std::string(a));
  common::Error err;
  // The check above has already required 40 hex digits, so decoding has nothing left to refuse and
  // err is not looked at.
  common::Bytes b = common::HexDecode(a, err);
  c.Set("addrBts", std::move(b));
}

void keyParam(Context& c) {
  common::Error err;
  common::Bytes b = common::HexDecode(c.Param("key"), err);
  // Unlike the address, a key has no fixed length here, so decoding is the only check: "ABC" fails
  // for its odd length, "0a" passes.
  if (err) return fail(c, 400, err.Message());
  c.Set("keyBts", std::move(b));
}

void heightParam(Context& c) {
  int64_t h = 0;
  std::string err;
  if (!parseInt64(c.Param("height"), h, err)) return fail(c, 400, std::move(err));
  // Comes before the cast below, which would turn -1 into 18446744073709551615. "-0" parses as 0
  // and passes.
  if (h < 0) return fail(c, 400, "Negative number used as height.");
  c.Set("height", static_cast<uint64_t>(h));
}

// Checks nothing, so the pipe has to cope with any text as a peer address.
void peerAddressParam(Context& c) { c.Set("address", std::string(c.Param("address"))); }

// Only stores the parts; no route exists until Start is called.
RestServer::RestServer(std::shared_ptr<rpc::Codec> codec, std::shared_ptr<pipe::Pipe> pipe,
                       std::shared_ptr<EventSubscriptions> eventSubs)
    : codec_(std::move(codec)), pipe_(std::move(pipe)), eventSubs_(std::move(eventSubs)) {}

std::shared_ptr<RestServer> NewRestServer(std::shared_ptr<rpc::Codec> codec,
                                          std::shared_ptr<pipe::Pipe> pipe,
                                          std::shared_ptr<EventSubscriptions> eventSubs) {
  return std::make_shared<RestServer>(std::move(codec), std::move(pipe), std::move(eventSubs));
}

// Does not use the configuration. The lambdas hold shared ownership of one Handlers object, which
// in turn shares the codec, pipe and subscriptions, so the routes keep working even if the
// RestServer is destroyed before the router.
void RestServer::Start(const server::ServerConfig&, server::Router& router) {
  auto h = std::make_shared<const Handlers>(codec_, pipe_, eventSubs_);
  using server::HandlerFunc;
  // Accounts.
  router.GET("/accounts", {parseQuery, [h](Context& c) {
                             h->answer(c, h->p().Accounts().Accounts(Handlers::filters(c)));
                           }});
  router.GET("/accounts/:address",
             {addressParam, [h](Context& c) {
                h->answer(c, h->p().Accounts().Account(Handlers::bytes(c, "addrBts")));
              }});
  router.GET("/accounts/:address/storage",
             {addressParam, [h](Context& c) {
                h->answer(c, h->p().Accounts().Storage(Handlers::bytes(c, "addrBts")));
              }});
  // The order matters: with both parameters malformed, the address is the one reported, because
  // its middleware ends the request before the key is looked at.
  router.GET("/accounts/:address/storage/:key",
             {addressParam, keyParam, [h](Context& c) {
                h->answer(c, h->p().Accounts().StorageAt(Handlers::bytes(c, "addrBts"),
                                                         Handlers::bytes(c, "keyBts")));
              }});
  // Blockchain.
  router.GET("/blockchain", {[h](Context& c) { h->answer(c, h->p().Blockchain().Info()); }});
  router.GET("/blockchain/chain_id", {[h](Context& c) {
               h->answer(c, wrap<pipe::ChainId>(h->p().Blockchain().ChainId()));
             }});
  router.GET("/blockchain/genesis_hash", {[h](Context& c) {
               h->answer(c, wrap<pipe::GenesisHash>(h->p().Blockchain().GenesisHash()));
             }});
  router.GET("/blockchain/latest_block_height", {[h](Context& c) {
               h->answer(c, wrap<pipe::LatestBlockHeight>(h->p().Blockchain().LatestBlockHeight()));
             }});
  router.GET("/blockchain/latest_block",
             {[h](Context& c) { h->answer(c, h->p().Blockchain().LatestBlock()); }});
  router.GET("/blockchain/blocks",
             {parseQuery,
              [h](Context& c) { h->answer(c, h->p().Blockchain().Blocks(Handlers::filters(c))); }});
  router.GET("/blockchain/block/:height",
             {heightParam, [h](Context& c) {
                // heightParam has set the value whenever this handler runs; the null check only
                // guards against a chain without it.
                const uint64_t* height = c.GetAs<uint64_t>("height");
                h->answer(c, h->p().Blockchain().Block(height == nullptr ? 0 : *height));
              }});
  // Consensus.
  router.GET("/consensus", {[h](Context& c) { h->answer(c, h->p().Consensus().State()); }});
  router.GET("/consensus/validators",
             {[h](Context& c) { h->answer(c, h->p().Consensus().Validators()); }});
  // Polled event subscriptions.
  router.POST("/event_subs", {[h](Context& c) {
                EventIdParam param;
                if (!h->body(c, param)) return;
                // An error from add travels beside the id into the result, so answer turns it into
                // a 500 and the id is not written.
                auto [id, err] = h->subs().add(param.EventId);
                h->answer(c, pipe::Result<pipe::EventSub>{pipe::EventSub{std::move(id)}, err});
              }});
  router.GET(
      "/event_subs/:id", {[h](Context& c) {
        // Polling changes state: events handed out here are not returned again by the next poll.
        auto [events, err] = h->subs().poll(std::string(c.Param("id")));
        h->answer(c, pipe::Result<pipe::PollResponse>{pipe::PollResponse{std::move(events)}, err});
      }});
  router.DELETE("/event_subs/:id", {[h](Context& c) {
                  std::string id(c.Param("id"));
                  // The polled subscription goes first, so an unknown or already removed id ends
                  // here and the pipe is not asked to unsubscribe it.
                  if (common::Error err = h->subs().remove(id)) return fail(c, 500, err.Message());
                  auto r = h->p().Events().Unsubscribe(id);
                  if (r.err) return fail(c, 500, r.err.Message());
                  h->answer(c, pipe::Result<pipe::EventUnsub>{pipe::EventUnsub{true}, {}});
                }});
  // Network.
  router.GET("/network", {[h](Context& c) { h->answer(c, h->p().Net().Info()); }});
  router.GET("/network/client_version", {[h](Context& c) {
               h->answer(c, wrap<pipe::ClientVersion>(h->p().Net().ClientVersion()));
             }});
  router.GET("/network/moniker",
             {[h](Context& c) { h->answer(c, wrap<pipe::Moniker>(h->p().Net().Moniker())); }});
  router.GET("/network/listening",
             {[h](Context& c) { h->answer(c, wrap<pipe::Listening>(h->p().Net().Listening())); }});
  router.GET("/network/listeners",
             {[h](Context& c) { h->answer(c, wrap<pipe::Listeners>(h->p().Net().Listeners())); }});
  router.GET("/network/peers", {[h](Context& c) { h->answer(c, h->p().Net().Peers()); }});
  router.GET("/network/peers/:address",
             {peerAddressParam, [h](Context& c) {
                const std::string* a = c.GetAs<std::string>("address");
                h->answer(c, h->p().Net().Peer(a == nullptr ? std::string() : *a));
              }});
  // Transactions and calls.
  router.POST("/txpool", {[h](Context& c) {
                BroadcastTxParam param;
                if (!h->body(c, param)) return;
                h->answer(c, h->p().Transactor().BroadcastTx(param.Tx));
              }});
  router.GET("/txpool", {[h](Context& c) { h->answer(c, h->p().Transactor().UnconfirmedTxs()); }});
  router.POST("/calls", {[h](Context& c) {
                CallParam param;
                if (!h->body(c, param)) return;
                h->answer(c, h->p().Transactor().Call(param.Address, param.Data));
              }});
  router.POST("/codecalls", {[h](Context& c) {
                CallCodeParam param;
                if (!h->body(c, param)) return;
                h->answer(c, h->p().Transactor().CallCode(param.Code, param.Data));
              }});
  router.GET("/unsafe/pa_generator",
             {[h](Context& c) { h->answer(c, h->p().Accounts().GenPrivAccount()); }});
  router.POST("/unsafe/txpool", {[h](Context& c) {
                TransactParam param;
                if (!h->body(c, param)) return;
                // The result is kept in r instead of being passed straight to answer, because the
                // key bytes have to be intact during the call and are zeroed before the answer is
                // written.
                auto r = h->p().Transactor().Transact(param.PrivKey, param.Address, param.Data,
                                                      param.GasLimit, param.Fee);
                std::fill(param.PrivKey.begin(), param.PrivKey.end(), 0);
                h->answer(c, std::move(r));
              }});
  router.POST("/unsafe/tx_signer", {[h](Context& c) {
                SignTxParam param;
                if (!h->body(c, param)) return;
                h->answer(c, h->p().Transactor().SignTx(param.Tx, param.PrivAccounts));
              }});
  // Set last, so that Running() turns true only after the routes are registered.
  running_.store(true);
}

}  // namespace kelvodb
