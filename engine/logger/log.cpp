/*
 * Builds the context nodes behind loggers and carries a record from a logging call to its handler.
 * A node takes its parent's fields and adds its own, with text copied, then stays fixed except for
 * its handler. SetHandler publishes a raw pointer that logging threads read without a lock, which
 * is why handlers are retained for good. Dispatch stamps the time and calls the handler its caller
 * has already looked up.
 */
#include "engine/logger/log.h"

#include <time.h>

#include <cstdio>

#include "engine/common/bytes.h"
#include "engine/logger/handler.h"

namespace logger {

std::string_view LvlString(Lvl lvl) {
  switch (lvl) {
    case Lvl::Crit:
      return "crit";
    case Lvl::Error:
      return "eror";
    case Lvl::Warn:
      return "warn";
    case Lvl::Info:
      return "info";
    case Lvl::Debug:
      return "dbug";
  }
  return "bad level";
}

namespace internal {
namespace {

// Handlers are swapped while other threads may be inside the old one, so none is ever
// freed. Allocated once and never destroyed: threads may log during static destruction.
struct Retained {
  std::mutex mu;
  std::vector<HandlerPtr> all;
};
Retained& retained() {
  static Retained* r = new Retained;
  return *r;
}

}  // namespace

Node::Node(std::shared_ptr<const Node> parent, std::span<const Field> extra)
    : parent_(std::move(parent)) {
  std::span<const Field> inherited;
  if (parent_) inherited = parent_->ctx_;
  // Reserve exactly, so the views into texts_ stay valid.
  texts_.reserve(2 * extra.size());
  ctx_.reserve(inherited.size() + extra.size());
  // Inherited views point into an ancestor's texts_, which parent_ keeps alive.
  ctx_.assign(inherited.begin(), inherited.end());
  for (const Field& f : extra) {
    texts_.emplace_back(f.key);
    std::string_view key = texts_.back();
    if (const auto* s = std::get_if<std::string_view>(&f.value)) {
      texts_.emplace_back(*s);
      ctx_.push_back(Field{key, Value(std::in_place_type<std::string_view>, texts_.back())});
    } else if (const auto* b = std::get_if<common::ByteSpan>(&f.value)) {
      texts_.push_back(common::HexUpper(*b));
      ctx_.push_back(Field{key, Value(std::in_place_type<std::string_view>, texts_.back())});
    } else if (const auto* l = std::get_if<Lazy>(&f.value)) {
      texts_.emplace_back();
      // Rendered now, even if no record is ever written, because the object may be gone by the
      // time one is.
      l->append(l->obj, texts_.back());
      ctx_.push_back(Field{key, Value(std::in_place_type<std::string_view>, texts_.back())});
    } else {
      ctx_.push_back(Field{key, f.value});
    }
  }
}

void Node::SetHandler(HandlerPtr h) {
  // Only a node without a parent swaps null for a discarding handler; elsewhere null lets Current
  // walk up.
  if (!h && !parent_) h = DiscardHandler();
  if (h) {
    auto& r = retained();
    std::scoped_lock lock(r.mu);
    // Retained before the store below: once the pointer is visible, a thread may use it without
    // holding a reference.
    r.all.push_back(h);
  }
  std::scoped_lock lock(mu_);
  handler_.store(h.get(), std::memory_order_release);
  owned_ = std::move(h);
}

HandlerPtr Node::GetHandler() const {
  std::scoped_lock lock(mu_);
  return owned_;
}

void Dispatch(const Node& node, Handler* h, Lvl lvl, std::string_view msg,
              std::span<const Field> call) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  Record r;
  r.time.sec = ts.tv_sec;
  r.time.nsec = static_cast<int32_t>(ts.tv_nsec);
  r.lvl = lvl;
  r.msg = msg;
  r.ctx = node.Ctx();
  r.call = call;
  h->Log(r);
}

}  // namespace internal

Logger::Logger() : node_(Root().node_) {}

const Logger& Root() {
  static const Logger* root =
      new Logger(std::make_shared<internal::Node>(nullptr, std::span<const Field>()));
  // Runs once, through root rather than Root(), which would re-enter this initialisation.
  static const bool installed = (root->SetHandler(StreamHandler(stdout, TerminalFormat())), true);
  (void)installed;
  return *root;
}

}  // namespace logger
