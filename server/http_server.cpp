// The HTTP/1.1 transport: listening, TLS, reading requests under their limits, handing them
// to the worker pool, writing the encoded answers and the graceful stop.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/ip/v6_only.hpp>
// Beast's parser trips a false maybe-uninitialized warning (a boost::optional) in sanitizer
// builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop
#include <cerrno>
#include <cstring>

#include "server/http_internal.h"
#include "server/transport.h"

namespace server {

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  // An IPv4 client of the all-interfaces (dual-stack) socket reads as IPv4.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string host = a.to_string();
  // The brackets set the colons of an IPv6 host apart from the one before the port.
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Header names and values from a handler never carry line breaks onto the wire.
void appendClean(std::string& out, std::string_view s) {
  // Each such character becomes a space rather than vanishing, so a CR LF pair turns into two
  // spaces and what follows it stays part of the same field.
  for (char c : s) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

// The integer division groups 100 to 199, as 101 / 100 is 1. For these statuses encodeResponse
// leaves out both the body and Content-Length.
bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The whole answer as bytes: status line, the handler's fields, Content-Length and
// Connection as the server decides, then the body.
std::string encodeResponse(const Response& r, bool keepAlive, bool head, unsigned version) {
  std::string out;
  out.reserve(128 + r.body.size());
  // Beast gives the version as a number: 10 is HTTP/1.0 and 11 is HTTP/1.1.
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  // The status line needs three digits, so a handler's 0 or 1000 goes out as 500.
  int status = r.status >= 100 && r.status <= 999 ? r.status : 500;
  out += std::to_string(status);
  out += ' ';
  beast::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const Header& h : r.headers.All()) {
    std::string_view n = h.name;
    // These three fields frame the message and decide the connection's fate. A handler's own copy
    // could contradict the ones computed below, so it is dropped whatever its letter case.
    if (beast::iequals(n, "Content-Length") || beast::iequals(n, "Connection") ||
        beast::iequals(n, "Transfer-Encoding")) {
      continue;
    }
    appendClean(out, n);
    out += ": ";
    appendClean(out, h.value);
    out += "\r\n";
  }
  bool withBody = bodyAllowed(status);
  if (withBody) {
    // Sent for HEAD too: it then gives the size of the body that is left out at the end.
    out += "Content-Length: ";
    out += std::to_string(r.body.size());
    out += "\r\n";
  }
  // HTTP/1.1 keeps a connection open by default, so only closing is spelled out. HTTP/1.0 closes
  // by default, so keeping it open has to be said.
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (withBody && !head) out += r.body;
  return out;
}

// Splits the target at its first "?" and decodes only the path: "/a%20b?x=1" gives the path "/a b"
// and the raw query "x=1". Splitting before decoding keeps an escaped "?" inside the path. The
// body is moved out of in, so in has no usable body afterwards.
void fillRequest(Request& out, BeastRequest& in, const std::string& remote, bool tls) {
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  std::string_view t = out.target;
  size_t q = t.find('?');
  out.path = UnescapePath(t.substr(0, q));
  if (q != std::string_view::npos) out.rawQuery = std::string(t.substr(q + 1));
  out.version = in.version();
  for (const auto& f : in) {
    out.headers.Add(std::string(f.name_string()), std::string(f.value()));
  }
  out.body = std::move(in.body());
  out.remoteAddr = remote;
  out.tls = tls;
}

// Bounds for the reading after a refused request: 4 MiB or two seconds, whichever is reached
// first.
constexpr size_t kLingerBytes = 4 << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);

// One client connection as a state machine: a handshake for TLS, then idle, reading, handling and
// writing, and back to idle while the connection is kept. Its state changes only on the strand of
// its stream. Worker and deadline threads therefore post to executor() instead of touching the
// state. Pending operations hold a shared_ptr to the connection and so keep it alive, while the
// core's conns map holds only weak ones.
template <class Stream>
class HttpConn : public ConnBase, public std::enable_shared_from_this<HttpConn<Stream>> {
 public:
  HttpConn(std::shared_ptr<HttpServer::Core> core, uint64_t id, Stream stream, std::string remote)
      : core_(std::move(core)), id_(id), stream_(std::move(stream)), remote_(std::move(remote)) {}

  void Start() {
    // Runs begin() on the connection's own strand, since the caller is on the acceptor's.
    asio::post(executor(), [self = this->shared_from_this()] { self->begin(); });
  }

  void begin() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      state_ = kHandshake;
      // Limits the handshake alone; readRequest() sets a new deadline for the first request.
      arm(core_->opts.requestTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                // close() may have run while the operation was pending. Its
                                // handler is still called afterwards and must then leave the
                                // connection alone, which is why each completion handler checks
                                // this first.
                                if (self->state_ == kClosed) return;
                                if (ec) return self->close();
                                self->readRequest();
                              });
    } else {
      readRequest();
    }
  }

  void CloseIfIdle() override {
    asio::post(executor(), [self = this->shared_from_this()] {
      // A connection in any other state has a request under way. It is left to finish, and the
      // stopping flag closes it after its answer.
      if (self->state_ == kIdle || self->state_ == kHandshake) self->close();
    });
  }

  void ForceClose() override {
    asio::post(executor(), [self = this->shared_from_this()] { self->close(); });
  }

 private:
  // kIdle means that no byte of the next request has come, and kReading that some have. kClosed is
  // final, and also marks a stream handed over to a WebSocket.
  enum State { kHandshake, kIdle, kReading, kHandling, kWriting, kLinger, kClosed };

  auto executor() { return beast::get_lowest_layer(stream_).get_executor(); }
  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }

  // Closes the connection once d has passed unless disarmed before.
  void arm(common::Clock::Duration d) {
    disarm();
    // Cancel cannot call back a close that is already posted to the strand, so the number decides.
    // The first arm() ends with generation 2; a later disarm() makes it 3, and a close posted for
    // 2 then does nothing.
    uint64_t gen = ++deadlineGen_;
    // A weak pointer, so that a waiting deadline does not keep a finished connection alive.
    std::weak_ptr<HttpConn> weak = this->shared_from_this();
    deadline_ = core_->deadlines.Add(common::GetClock().Now() + d, [weak, gen] {
      if (auto self = weak.lock()) {
        // This callback runs on the deadline queue's thread, so the check and the close move to
        // the strand.
        asio::post(self->executor(), [self, gen] {
          if (gen == self->deadlineGen_) self->close();
        });
      }
    });
  }
  void disarm() {
    ++deadlineGen_;
    // Add never returns 0, so 0 can stand for no deadline.
    if (deadline_ != 0) core_->deadlines.Cancel(deadline_);
    deadline_ = 0;
  }

  void readRequest() {
    if (core_->stopping.load()) return close();
    // A Beast parser reads a single message, so each request gets a new one with its own limits.
    parser_.emplace();
    parser_->body_limit(core_->opts.maxBodyBytes);
    parser_->header_limit(static_cast<std::uint32_t>(core_->opts.maxHeaderBytes));
    continueSent_ = false;
    // Bytes left in buf_ belong to a request the client sent without waiting for the last answer.
    // The connection then counts as reading, and CloseIfIdle spares it.
    state_ = buf_.size() > 0 ? kReading : kIdle;
    // One deadline covers the idle wait and the whole request. doRead() does not renew it, so a
    // client that sends a byte at a time gains no extra time.
    arm(core_->opts.requestTimeout);
    doRead();
  }

  void doRead() {
    http::async_read_some(
        stream_, buf_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(beast::error_code ec, size_t n) {
    if (state_ == kClosed) return;
    if (n > 0) state_ = kReading;
    if (ec == http::error::body_limit) return reject(413);
    // No complete header exists here, so there is no request to route and the answer is written
    // directly.
    if (ec == http::error::header_limit) return answerRaw(431, "Request Header Fields Too Large");
    if (ec) {
      // A malformed request gets 400; a peer that went away or a cut deadline just closes.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return answerRaw(400, "Bad Request");
      }
      return close();
    }
    if (!parser_->is_done()) {
      // A client that asks for this may hold back its body until the interim answer arrives.
      // continueSent_ limits that answer to one per request.
      if (parser_->is_header_done() && !continueSent_ &&
          beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
        continueSent_ = true;
        // asio::buffer only refers to the bytes, so they must outlive the asynchronous write;
        // hence the static.
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(stream_, asio::buffer(kContinue),
                          [self = this->shared_from_this()](beast::error_code ec, size_t) {
                            if (self->state_ == kClosed) return;
                            if (ec) return self->close();
                            self->doRead();
                          });
        return;
      }
      return doRead();
    }
    // The handler's running time does not count against the request's deadline. write() sets a new
    // one for the answer.
    disarm();
    dispatch(std::nullopt);
  }

  // Hands the request to a worker. With a status, the request was refused before routing:
  // the layers still run (so it is logged) but end in that status, and the connection closes
  // afterwards.
  void dispatch(std::optional<int> refused) {
    state_ = kHandling;
    BeastRequest req = parser_->release();
    parser_.reset();
    // Counted before the post, so that a stop cannot be seen as complete while the request still
    // waits for a worker.
    core_->handlerStarted();
    core_->workers.Post([self = this->shared_from_this(), req = std::move(req), refused]() mutable {
      self->handle(std::move(req), refused);
    });
  }

  // Runs on a worker thread.
  void handle(BeastRequest req, std::optional<int> refused) {
    auto ctx = std::make_unique<Context>();
    bool head = req.method() == http::verb::head;
    unsigned version = req.version();
    // A refused request may have part of its body still unread, so the connection cannot carry
    // another request.
    bool keep = req.keep_alive() && !refused;
    fillRequest(ctx->request, req, remote_, std::is_same_v<Stream, TlsStream>);
    try {
      if (refused) {
        int status = *refused;
        // Takes the place of the route's handler: it sets the refusal's status with an empty body,
        // and the layers around it run as usual.
        core_->router->ServeLayers(*ctx, [status](Context& c) {
          c.response.status = status;
          c.response.body.clear();
          c.Abort();
        });
      } else {
        core_->router->Serve(*ctx);
      }
    } catch (...) {
      // The process's recovery layer answers panics itself; this only covers routers that
      // run without it.
      ctx->response = Response{};
      ctx->response.status = 500;
    }
    UpgradeOptions uo;
    UpgradeHandler run = ContextAccess::TakeUpgrade(*ctx, uo);
    if (run && !refused) {
      // Rebuild what the handshake needs: the request's fields (the body is not used).
      BeastRequest up;
      up.method(http::verb::get);
      up.target(ctx->request.target);
      up.version(version);
      for (const Header& h : ctx->request.headers.All()) up.insert(h.name, h.value);
      // The stream belongs to the strand, so the worker only prepares the request and hands it
      // over.
      asio::post(executor(), [self = this->shared_from_this(), up = std::move(up),
                              uo = std::move(uo), run = std::move(run)]() mutable {
        self->upgrade(std::move(up), std::move(uo), std::move(run));
      });
    } else {
      // Read after the handler has run, so that a stop during a long handler still puts
      // "Connection: close" into the answer.
      keep = keep && !core_->stopping.load();
      std::string out = encodeResponse(ctx->response, keep, head, version);
      // The context is not needed once the answer is encoded, so it is freed before the client
      // starts to read.
      ctx.reset();
      asio::post(executor(), [self = this->shared_from_this(), out = std::move(out), keep,
                              linger = refused.has_value()]() mutable {
        self->write(std::move(out), keep, linger);
      });
    }
    // Comes after the post. The connection itself stays in conns until its strand removes it, so
    // the end of the handler alone does not complete a stop while an answer is unsent.
    core_->handlerFinished();
  }

  void upgrade(BeastRequest req, UpgradeOptions uo, UpgradeHandler run) {
    if (state_ == kClosed) return;
    // From here the stream belongs to the WebSocket side. The state makes any close already posted
    // a no-op, and since close() will not run, the deadline and the conns entry are dropped here.
    state_ = kClosed;
    disarm();
    core_->removeConn(id_);
    StartWebSocket(core_, std::move(stream_), std::move(req), remote_, std::move(uo),
                   std::move(run));
  }

  void write(std::string out, bool keep, bool linger) {
    if (state_ == kClosed) return;
    state_ = kWriting;
    // out_ holds the bytes until the write completes, as the buffer passed below does not own
    // them.
    out_ = std::move(out);
    // A client that does not read its answer holds the connection no longer than a request.
    arm(core_->opts.requestTimeout);
    asio::async_write(
        stream_, asio::buffer(out_),
        [self = this->shared_from_this(), keep, linger](beast::error_code ec, size_t) {
          if (self->state_ == kClosed) return;
          self->out_.clear();
          // Lets go of the memory of a large answer, which a kept connection would otherwise hold
          // while idle.
          self->out_.shrink_to_fit();
          if (ec) return self->close();
          if (linger) return self->lingerClose();
          if (!keep || self->core_->stopping.load()) return self->close();
          self->readRequest();
        });
  }

  // A refused request whose body is still arriving: stop sending, then read and drop what
  // comes for a moment, so the client sees the answer rather than a reset.
  void lingerClose() {
    state_ = kLinger;
    beast::error_code ec;
    // Closes only the sending side, so the client sees the end of the answer while its own bytes
    // can still be read.
    socket().shutdown(tcp::socket::shutdown_send, ec);
    buf_.clear();
    arm(kLingerTime);
    drain();
  }
  void drain() {
    // Reads from the TCP socket even under TLS, as the bytes are dropped without being decrypted.
    // Nothing is committed to drainBuf_, so each read reuses the same 64 KiB and only drained_
    // grows.
    socket().async_read_some(drainBuf_.prepare(64 << 10),
                             [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                               if (self->state_ == kClosed) return;
                               self->drained_ += n;
                               if (ec || self->drained_ > kLingerBytes) return self->close();
                               self->drain();
                             });
  }

  // The size of a body shows only once its header is parsed, so the request's line and
  // fields are there for the layers even when the parser stopped at its header.
  void reject(int status) {
    disarm();
    dispatch(status);
  }

  // An answer for a request too broken to route: written directly, then the connection
  // closes.
  void answerRaw(int status, const std::string& text) {
    disarm();
    Response r;
    r.status = status;
    r.headers.Set("Content-Type", "text/plain; charset=utf-8");
    r.body = text;
    parser_.reset();
    // Version 11 is fixed because the request's own may never have been parsed. The last two
    // arguments rule out another request and ask for the lingering close.
    write(encodeResponse(r, false, false, 11), false, true);
  }

  // Safe to reach twice, as the state check lets only the first call through. Errors are ignored
  // because the peer may already be gone. Operations still pending complete with an error and find
  // kClosed.
  void close() {
    if (state_ == kClosed) return;
    state_ = kClosed;
    disarm();
    beast::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
    core_->removeConn(id_);
  }

  std::shared_ptr<HttpServer::Core> core_;
  uint64_t id_;
  Stream stream_;
  // Empty when the peer's endpoint could not be read at accept time.
  std::string remote_;
  State state_ = kIdle;
  // Kept from one request to the next, as a read may take in the start of the following one.
  beast::flat_buffer buf_;
  beast::flat_buffer drainBuf_;
  size_t drained_ = 0;
  // Empty from dispatch() until the next readRequest().
  std::optional<http::request_parser<http::string_body>> parser_;
  bool continueSent_ = false;
  std::string out_;
  DeadlineQueue::Id deadline_ = 0;
  uint64_t deadlineGen_ = 0;
};

// Offers only "http/1.1"; a client that offers other protocols only goes on without one.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // ALPN lists carry a length byte before each name: 8 for the eight characters of "http/1.1". It
  // is static because out may point into it after the return.
  static const unsigned char kProto[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kProto, sizeof kProto, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::string opensslError() {
  unsigned long e = ERR_get_error();
  // Only the oldest queued error is reported. The rest are dropped so that they do not show up in
  // a later report on this thread.
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

common::Error loadTls(asio::ssl::context& ctx, const std::string& cert, const std::string& key) {
  // The file names lead the errors, as an operator looks for the path first.
  for (const std::string* p : {&cert, &key}) {
    struct stat st;
    if (::stat(p->c_str(), &st) != 0) {
      std::string e = std::strerror(errno);
      // Lowers the first letter so the text reads on after the path, as in "open x: no such file
      // or directory".
      if (!e.empty()) e[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(e[0])));
      return common::Errorf("open %s: %s", p->c_str(), e.c_str());
    }
  }
  SSL_CTX* c = ctx.native_handle();
  SSL_CTX_set_options(c, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION |
                             SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // Errors left over from earlier calls would otherwise be reported as the cause of a failure
  // below.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(c, cert.c_str()) != 1) {
    return common::Errorf("tls: failed to load certificate %s: %s", cert.c_str(),
                          opensslError().c_str());
  }
  if (SSL_CTX_use_PrivateKey_file(c, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return common::Errorf("tls: failed to load private key %s: %s", key.c_str(),
                          opensslError().c_str());
  }
  // Compares the key with the certificate, so both have to be loaded by now.
  if (SSL_CTX_check_private_key(c) != 1) {
    return common::Error("tls: private key does not match public key");
  }
  SSL_CTX_set_alpn_select_cb(c, selectAlpn, nullptr);
  return common::Error();
}

void accept(std::shared_ptr<HttpServer::Core> core);

template <class Stream>
void startConn(const std::shared_ptr<HttpServer::Core>& core, uint64_t id, Stream stream,
               std::string remote) {
  auto c = std::make_shared<HttpConn<Stream>>(core, id, std::move(stream), std::move(remote));
  {
    // Entered before Start(), so that a connection that closes at once finds its entry to remove.
    // An entry added after that would remain and hold up the stop.
    std::scoped_lock lock(core->mu);
    core->conns.emplace(id, c);
  }
  c->Start();
}

void onAccept(std::shared_ptr<HttpServer::Core> core, beast::error_code ec, tcp::socket s) {
  // The listening socket was cancelled or closed, so no further accept follows and the stop may
  // now be complete.
  if (ec == asio::error::operation_aborted || !core->acceptor.is_open()) {
    std::scoped_lock lock(core->mu);
    core->accepting = false;
    core->checkDoneLocked();
    return;
  }
  if (ec) {
    // Out of descriptors or a connection reset before it was taken: try again shortly
    // rather than spin.
    std::weak_ptr<HttpServer::Core> weak = core;
    // accepting stays true during the 50 ms pause, so a stop cannot complete before accept() has
    // run again and cleared it.
    core->deadlines.Add(common::GetClock().Now() + std::chrono::milliseconds(50), [weak] {
      if (auto c = weak.lock()) asio::post(c->acceptStrand, [c] { accept(c); });
    });
    return;
  }
  beast::error_code e2;
  // Fails when the peer has already gone; the connection then goes on with an empty address text.
  tcp::endpoint remote = s.remote_endpoint(e2);
  uint64_t id = 0;
  {
    std::scoped_lock lock(core->mu);
    // Past the cap the connection is closed at once: a flood cannot pin descriptors.
    if (!core->stopping.load() && core->conns.size() < core->opts.maxConnections) {
      id = core->nextId++;
    }
  }
  if (id == 0) {
    s.close(e2);
  } else {
    std::string rtext = e2 ? std::string() : endpointText(remote);
    if (core->ssl) {
      startConn(core, id, TlsStream(std::move(s), *core->ssl), std::move(rtext));
    } else {
      startConn(core, id, std::move(s), std::move(rtext));
    }
  }
  // One accept is pending at a time, and the next follows whether this connection was admitted or
  // not.
  accept(core);
}

void accept(std::shared_ptr<HttpServer::Core> core) {
  // Ends the chain of accepts when the stop came between two of them, with no pending accept to be
  // cancelled.
  if (core->stopping.load() || !core->acceptor.is_open()) {
    std::scoped_lock lock(core->mu);
    core->accepting = false;
    core->checkDoneLocked();
    return;
  }
  // Each connection gets a strand of its own; its handlers never run at the same time.
  core->acceptor.async_accept(
      asio::make_strand(core->ioc),
      [core](beast::error_code ec, tcp::socket s) { onAccept(core, ec, std::move(s)); });
}

}  // namespace

// A workerThreads of 0 or less still gives one worker.
HttpServer::Core::Core(std::shared_ptr<const Router> r, HttpServerOptions o)
    : router(std::move(r)),
      opts(std::move(o)),
      acceptStrand(asio::make_strand(ioc)),
      acceptor(acceptStrand),
      workers(std::max(1, opts.workerThreads)) {}

void HttpServer::Core::removeConn(uint64_t id) {
  std::scoped_lock lock(mu);
  conns.erase(id);
  checkDoneLocked();
}

// REQUIRES: mu is held. The stop is complete when accepting has ended and neither connections nor
// handlers remain. Code that brings one of these closer calls this afterwards, and done keeps the
// channel from being closed twice.
void HttpServer::Core::checkDoneLocked() {
  if (done || !stopping.load() || accepting || !conns.empty() || handlers != 0) return;
  done = true;
  doneCh.Close();
}

void HttpServer::Core::handlerStarted() {
  std::scoped_lock lock(mu);
  ++handlers;
}

void HttpServer::Core::handlerFinished() {
  std::scoped_lock lock(mu);
  --handlers;
  checkDoneLocked();
}

void HttpServer::Core::forceCloseAll() {
  std::vector<std::shared_ptr<ConnBase>> all;
  {
    std::scoped_lock lock(mu);
    for (auto& [id, w] : conns) {
      (void)id;
      // Collects strong references under the lock and calls them after it, as closing a connection
      // ends in removeConn(), which takes mu itself.
      if (auto c = w.lock()) all.push_back(std::move(c));
    }
  }
  for (auto& c : all) c->ForceClose();
}

HttpServer::HttpServer(std::shared_ptr<const Router> router, HttpServerOptions opts)
    : core_(std::make_shared<Core>(std::move(router), std::move(opts))) {}

HttpServer::~HttpServer() {
  Core& c = *core_;
  bool serving = false;
  {
    std::scoped_lock lock(c.mu);
    serving = !c.ioThreads.empty();
  }
  if (serving) {
    // Does nothing if a stop is already under way, perhaps with a long grace, so the forced close
    // below is made directly.
    Stop(std::chrono::nanoseconds(1));
    core_->forceCloseAll();
    Wait();
    // Taken-over WebSocket connections end with the server; their handlers return once
    // their calls fail.
    std::vector<std::shared_ptr<WebSocketConn>> ws;
    {
      std::scoped_lock lock(c.mu);
      for (auto& [id, w] : c.wsConns) {
        (void)id;
        if (auto p = w.lock()) ws.push_back(std::move(p));
      }
    }
    for (auto& p : ws) p->Close();
    ws.clear();
    {
      std::unique_lock lock(c.mu);
      // The predicate covers handlers that returned before this wait began.
      c.wsCv.wait(lock, [&] { return c.wsRunning == 0; });
    }
    // The work guard keeps run() from returning when the context is idle, so the joins below would
    // not end without this reset.
    c.work.reset();
    for (std::thread& t : c.ioThreads) t.join();
    c.ioThreads.clear();
  }
  c.workers.Stop();
  c.deadlines.Stop();
  // Handlers queued on the I/O context hold the core; dropping them breaks the cycle.
  c.ioc.stop();
  // Clears the stopped state, without which poll() would return at once.
  c.ioc.restart();
  c.ioc.poll();
}

common::Error HttpServer::Listen() {
  Core& c = *core_;
  if (c.opts.tls) {
    c.ssl.emplace(asio::ssl::context::tls_server);
    if (common::Error err = loadTls(*c.ssl, c.opts.certPath, c.opts.keyPath)) {
      c.ssl.reset();
      return err;
    }
  }
  beast::error_code ec;
  tcp::resolver resolver(c.ioc);
  tcp::endpoint ep;
  // Without an address, one IPv6 socket serves all interfaces for both protocols, once v6_only is
  // turned off below.
  if (c.opts.address.empty()) {
    ep = tcp::endpoint(tcp::v6(), c.opts.port);
  } else {
    auto results = resolver.resolve(c.opts.address, std::to_string(c.opts.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return common::Errorf("listen tcp %s:%u: %s", c.opts.address.c_str(), c.opts.port,
                            ec ? ec.message().c_str() : "no such host");
    }
    ep = results.begin()->endpoint();
  }
  // Reads ec when called, so the cleanup before it uses an error code of its own and the cause is
  // kept.
  auto fail = [&](const char* what) {
    std::string host = c.opts.address;
    return common::Errorf("listen tcp %s:%u: %s: %s", host.c_str(), c.opts.port, what,
                          ec.message().c_str());
  };
  c.acceptor.open(ep.protocol(), ec);
  if (ec && c.opts.address.empty()) {
    // No IPv6 on this host: all interfaces of IPv4 then.
    ep = tcp::endpoint(tcp::v4(), c.opts.port);
    c.acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket");
  if (ep.protocol() == tcp::v6() && c.opts.address.empty()) {
    c.acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  // Set before bind, where it takes effect: a restarted server can then take the port while old
  // connections on it are still timing out.
  c.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  c.acceptor.bind(ep, ec);
  if (ec) {
    beast::error_code ignored;
    c.acceptor.close(ignored);
    return fail("bind");
  }
  c.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    c.acceptor.close(ignored);
    return fail("listen");
  }
  return common::Error();
}

// With port 0 in the options the system picks one, and this gives the real number after Listen().
// It is 0 if the socket has no local endpoint.
uint16_t HttpServer::Port() const {
  beast::error_code ec;
  return core_->acceptor.local_endpoint(ec).port();
}

void HttpServer::Serve() {
  Core& c = *core_;
  // Keeps the I/O threads in run() even while no operation is pending.
  c.work.emplace(c.ioc.get_executor());
  {
    // Set before the first accept is posted, so a stop in between does not take the server for
    // already finished.
    std::scoped_lock lock(c.mu);
    c.accepting = true;
  }
  if (c.opts.stopOnSignals) {
    c.signals.emplace(c.ioc, SIGINT, SIGTERM);
    std::weak_ptr<Core> weak = core_;
    c.signals->async_wait([this, weak](beast::error_code ec, int) {
      // Set when Stop() cancels the wait, in which case there is no signal to act on.
      if (ec) return;
      if (auto core = weak.lock()) Stop(common::Clock::Duration::zero());
    });
  }
  asio::post(c.acceptStrand, [core = core_] { accept(core); });
  int n = std::max(1, c.opts.ioThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&ioc = c.ioc] { ioc.run(); });
  std::scoped_lock lock(c.mu);
  c.ioThreads = std::move(threads);
}

void HttpServer::Stop(common::Clock::Duration grace) {
  Core& c = *core_;
  // Only the first call acts, so a later one cannot change the grace.
  if (c.stopping.exchange(true)) return;
  std::shared_ptr<Core> core = core_;
  // Runs on the acceptor's strand so as not to overlap with accept() or onAccept(). A pending
  // accept then completes as aborted, and onAccept() clears accepting.
  asio::post(c.acceptStrand, [core] {
    beast::error_code ec;
    core->acceptor.cancel(ec);
    core->acceptor.close(ec);
    if (core->signals) core->signals->cancel(ec);
    std::scoped_lock lock(core->mu);
    // Accepting ends here when no accept was pending (Listen without Serve).
    if (core->ioThreads.empty()) core->accepting = false;
    core->checkDoneLocked();
  });
  std::vector<std::shared_ptr<ConnBase>> all;
  {
    std::scoped_lock lock(c.mu);
    for (auto& [id, w] : c.conns) {
      (void)id;
      if (auto p = w.lock()) all.push_back(std::move(p));
    }
    c.checkDoneLocked();
  }
  for (auto& p : all) p->CloseIfIdle();
  // A grace of zero sets no forced close: requests under way end by themselves or by their own
  // deadlines.
  if (grace > common::Clock::Duration::zero()) {
    std::weak_ptr<Core> weak = core_;
    c.deadlines.Add(common::GetClock().Now() + grace, [weak] {
      if (auto core = weak.lock()) core->forceCloseAll();
    });
  }
}

void HttpServer::Wait() {
  Core& c = *core_;
  {
    std::scoped_lock lock(c.mu);
    if (c.ioThreads.empty() && !c.accepting) {
      // Never served: nothing to wait for once stopped.
      if (!c.stopping.load()) return;
    }
  }
  // Returns once checkDoneLocked() has closed the channel.
  core_->doneCh.Receive();
}

common::Channel<common::Empty>& HttpServer::Done() { return core_->doneCh; }

// Upgraded connections are not counted, as upgrade() takes them out of conns.
size_t HttpServer::OpenConnections() const {
  std::scoped_lock lock(core_->mu);
  return core_->conns.size();
}

}  // namespace server
