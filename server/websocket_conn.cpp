// WebSocket connections taken over from the HTTP server: the handshake answer, then blocking
// reads and writes for the session's threads over the connection's asynchronous stream.
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>

#include "server/transport.h"

namespace server {

namespace websocket = boost::beast::websocket;

namespace {

// Bridges blocking callers to an asynchronous stream: ReadMessage and WriteMessage post the
// operation to the socket's executor and wait on a future that the completion handler fills. Close
// shuts the socket there too, which makes a pending operation finish with an error and so wakes
// the waiting thread. Neither call belongs on the executor's own thread, which could then wait for
// work queued behind it. A shared_ptr must own the object, because posted work keeps it alive
// through shared_from_this.
template <class Stream>
class WsConn : public WebSocketConn, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(std::shared_ptr<HttpServer::Core> core, uint64_t id, Stream&& s, std::string remote)
      : core_(std::move(core)), id_(id), ws_(std::move(s)), remote_(std::move(remote)) {}

  ~WsConn() override { cancelDeadlines(); }

  // Answers the handshake; then run gets the connection on a thread of its own.
  void Accept(BeastRequest req, const UpgradeOptions& opts, UpgradeHandler run) {
    ws_.write_buffer_bytes(std::max<size_t>(8, opts.writeBufferSize));
    ws_.read_message_max(readLimit_.load());
    // The callback is stored in ws_, which this object owns, so a strong pointer in it would keep
    // the connection alive through itself.
    std::weak_ptr<WsConn> weak = this->shared_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (auto self = weak.lock()) {
        std::function<void()> f;
        {
          // The handler is copied under mu_ but called after the lock is released, because the
          // session's handler calls SetReadDeadline, which locks mu_ itself.
          std::scoped_lock lock(self->mu_);
          f = self->pong_;
        }
        if (f) f();
      }
    });
    auto req_ptr = std::make_shared<BeastRequest>(std::move(req));
    ws_.async_accept(*req_ptr, [self = this->shared_from_this(), req_ptr,
                                run = std::move(run)](beast::error_code ec) mutable {
      if (ec) {
        self->Close();
        return;
      }
      {
        // Counted before the thread starts, so a waiter on wsCv cannot see zero while this session
        // is about to run.
        std::scoped_lock lock(self->core_->mu);
        ++self->core_->wsRunning;
      }
      std::thread([self, run = std::move(run)]() mutable {
        auto core = self->core_;
        try {
          run(self);
        } catch (...) {
          // A session that throws ends; the connection goes with it.
        }
        self->Close();
        // Both references go before the count falls, so once wsRunning drops this thread no longer
        // holds the connection. The core was copied first because this reset may destroy the
        // connection along with its core_.
        self.reset();
        run = nullptr;
        std::scoped_lock lock(core->mu);
        --core->wsRunning;
        core->wsCv.notify_all();
      }).detach();
    });
  }

  // Blocks until a whole message or an error arrives. A stream error closes the connection before
  // it is reported; type and out are written on success and left alone otherwise.
  common::Error ReadMessage(MessageType& type, std::string& out) override {
    std::scoped_lock readLock(readMu_);
    if (closed_.load()) return errClosed();
    // The posted work shares the promise. If that work is destroyed without running, the promise
    // breaks, get() throws future_error, and the caller gets a closed error instead of waiting
    // forever.
    auto done = std::make_shared<std::promise<std::pair<beast::error_code, bool>>>();
    auto fut = done->get_future();
    auto buf = std::make_shared<beast::flat_buffer>();
    size_t limit = readLimit_.load();
    asio::post(executor(), [self = this->shared_from_this(), done, buf, limit] {
      // Checked again on the executor, since Close may have run after the first check.
      if (self->closed_.load()) {
        done->set_value({asio::error::operation_aborted, false});
        return;
      }
      self->ws_.read_message_max(limit);
      self->ws_.async_read(*buf, [self, done](beast::error_code ec, size_t) {
        done->set_value({ec, self->ws_.got_text()});
      });
    });
    std::pair<beast::error_code, bool> r;
    try {
      r = fut.get();
    } catch (const std::future_error&) {
      return errClosed();
    }
    if (r.first) {
      Close();
      if (r.first == websocket::error::closed) {
        return common::Errorf("websocket: close %d", static_cast<int>(ws_.reason().code));
      }
      if (r.first == websocket::error::message_too_big) {
        return common::Error("websocket: read limit exceeded");
      }
      // A deadline sets expired_ before it calls Close, so the aborted read it causes can be
      // reported as a timeout here.
      if (expired_.load()) return common::Error("i/o timeout");
      return common::Error(r.first.message());
    }
    type = r.second ? MessageType::Text : MessageType::Binary;
    out = beast::buffers_to_string(buf->data());
    return common::Error();
  }

  // Applies from the next ReadMessage, which loads the value before posting; a read already
  // waiting keeps its old limit.
  void SetReadLimit(size_t bytes) override { readLimit_.store(bytes); }

  void SetReadDeadline(TimePoint t) override { setDeadline(readDeadline_, t); }

  void SetPongHandler(std::function<void()> f) override {
    std::scoped_lock lock(mu_);
    pong_ = std::move(f);
  }

  common::Error WriteMessage(MessageType type, std::string_view data) override {
    std::scoped_lock writeLock(writeMu_);
    if (closed_.load()) return errClosed();
    TimePoint deadline;
    {
      std::scoped_lock lock(mu_);
      deadline = writeDeadline_;
    }
    DeadlineQueue::Id watch = 0;
    if (deadline != TimePoint{}) {
      if (common::GetClock().Now() >= deadline) {
        expired_.store(true);
        Close();
        return common::Error("i/o timeout");
      }
      std::weak_ptr<WsConn> weak = this->shared_from_this();
      watch = core_->deadlines.Add(deadline, [weak] {
        if (auto self = weak.lock()) {
          self->expired_.store(true);
          self->Close();
        }
      });
    }
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    // async_write refers to the bytes without copying them, so its completion handler holds this
    // copy until the write has finished.
    auto payload = std::make_shared<std::string>(data);
    asio::post(executor(), [self = this->shared_from_this(), done, payload, type] {
      if (self->closed_.load()) {
        done->set_value(asio::error::operation_aborted);
        return;
      }
      if (type == MessageType::Ping) {
        websocket::ping_data pd;
        // A control frame carries at most 125 bytes, so a longer ping payload is cut.
        pd.assign(payload->data(), std::min(payload->size(), pd.max_size()));
        self->ws_.async_ping(pd, [done](beast::error_code ec) { done->set_value(ec); });
        return;
      }
      self->ws_.text(type == MessageType::Text);
      self->ws_.async_write(asio::buffer(*payload),
                            [done, payload](beast::error_code ec, size_t) { done->set_value(ec); });
    });
    beast::error_code ec;
    try {
      ec = fut.get();
    } catch (const std::future_error&) {
      ec = asio::error::operation_aborted;
    }
    // A watch left behind would close the connection at the deadline although this write had
    // already ended.
    if (watch != 0) core_->deadlines.Cancel(watch);
    if (ec) {
      Close();
      if (expired_.load()) return common::Error("i/o timeout");
      return common::Error(ec.message());
    }
    return common::Error();
  }

  void SetWriteDeadline(TimePoint t) override {
    std::scoped_lock lock(mu_);
    writeDeadline_ = t;
  }

  // The exchange lets the first call do the work and turns later ones into no-ops. ReadMessage and
  // WriteMessage call this while holding readMu_ or writeMu_, so it must lock neither. No close
  // frame is sent; the peer just sees the socket end.
  void Close() override {
    if (closed_.exchange(true)) return;
    cancelDeadlines();
    {
      // The handler may hold this connection; dropping it breaks that cycle.
      std::scoped_lock lock(mu_);
      pong_ = nullptr;
    }
    asio::post(executor(), [self = this->shared_from_this()] {
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(self->ws_);
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    });
    std::scoped_lock lock(core_->mu);
    core_->wsConns.erase(id_);
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  auto executor() { return beast::get_lowest_layer(ws_).get_executor(); }

  static common::Error errClosed() { return common::Error("use of closed network connection"); }

  // Replaces the read watch under mu_; a default TimePoint removes it. Close sets closed_ before
  // it takes mu_ to cancel, so a racing call either sees closed_ and adds nothing, or adds a watch
  // that Close then cancels.
  void setDeadline(TimePoint& slot, TimePoint t) {
    std::scoped_lock lock(mu_);
    slot = t;
    if (readWatch_ != 0) core_->deadlines.Cancel(readWatch_);
    readWatch_ = 0;
    if (t == TimePoint{} || closed_.load()) return;
    std::weak_ptr<WsConn> weak = this->shared_from_this();
    readWatch_ = core_->deadlines.Add(t, [weak] {
      if (auto self = weak.lock()) {
        self->expired_.store(true);
        self->Close();
      }
    });
  }

  void cancelDeadlines() {
    std::scoped_lock lock(mu_);
    if (readWatch_ != 0) core_->deadlines.Cancel(readWatch_);
    readWatch_ = 0;
  }

  std::shared_ptr<HttpServer::Core> core_;
  uint64_t id_;
  websocket::stream<Stream> ws_;
  std::string remote_;
  std::mutex readMu_;
  // Kept apart from readMu_ so that a write can go out while a read is waiting for the client.
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> expired_{false};
  std::atomic<size_t> readLimit_{size_t{1} << 20};
  std::mutex mu_;  // guards the deadlines and the pong handler
  TimePoint readDeadline_{};
  TimePoint writeDeadline_{};
  DeadlineQueue::Id readWatch_ = 0;
  std::function<void()> pong_;
};

}  // namespace

// Registers the connection before starting the handshake. A failed handshake calls Close, which
// erases the id, so an entry added after that would stay in the table.
template <class Stream>
void StartWebSocket(std::shared_ptr<HttpServer::Core> core, Stream&& s, BeastRequest req,
                    std::string remote, UpgradeOptions opts, UpgradeHandler run) {
  uint64_t id;
  {
    std::scoped_lock lock(core->mu);
    id = core->nextId++;
  }
  auto conn = std::make_shared<WsConn<Stream>>(core, id, std::move(s), std::move(remote));
  {
    std::scoped_lock lock(core->mu);
    core->wsConns.emplace(id, conn);
  }
  conn->Accept(std::move(req), opts, std::move(run));
}

template void StartWebSocket<PlainStream>(std::shared_ptr<HttpServer::Core>, PlainStream&&,
                                          BeastRequest, std::string, UpgradeOptions,
                                          UpgradeHandler);
template void StartWebSocket<TlsStream>(std::shared_ptr<HttpServer::Core>, TlsStream&&,
                                        BeastRequest, std::string, UpgradeOptions, UpgradeHandler);

}  // namespace server
