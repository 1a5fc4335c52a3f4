/*
 * Runs the real start-up function and checks its effects: a transaction encoded through its base
 * pointer must come back as the same concrete type, a configuration hook must run once per apply,
 * and an exception from an event listener must reach the root log handler as one error line. Both
 * tests act on process-wide state, so each calls InitModules itself and does not depend on the
 * other having run.
 */
#include "engine/init/init.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/binary/binary.h"
#include "engine/config/config.h"
#include "engine/events/event_switch.h"
#include "engine/logger/logger.h"
#include "engine/types/tx.h"

namespace init {
namespace {

TEST(Init, RegistersTypesAndHooksOnce) {
  InitModules();
  InitModules();  // idempotent: no second registration, no duplicate hooks
  auto tx = std::make_shared<types::SendTx>();
  // Encoding through the base pointer makes the type byte necessary: the reader is given only Tx
  // and must pick SendTx from the leading 0x01.
  std::shared_ptr<types::Tx> as_tx = tx;
  common::Bytes b = binary::BinaryBytes(as_tx);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b[0], 0x01);
  common::Error err;
  auto back = binary::ReadBinaryBytes<std::shared_ptr<types::Tx>>(b, err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_NE(dynamic_cast<types::SendTx*>(back.get()), nullptr);

  int calls = 0;
  config::OnConfig([&](const config::ConfigPtr&) { ++calls; });
  auto c = std::make_shared<config::MapConfig>();
  c->Set("log_level", std::string("warn"));
  c->Set("chain_id", std::string("init-test"));
  config::ApplyConfig(c);
  EXPECT_EQ(calls, 1);
}

// A listener that throws is reported through the logger at error level once the modules
// are initialised, with its id and the event.
TEST(Init, AThrowingListenerIsLoggedAtError) {
  InitModules();
  struct Capture final : logger::Handler {
    std::mutex mu;
    std::vector<std::string> lines;
    void Log(const logger::Record& r) override {
      if (r.lvl != logger::Lvl::Error) return;
      std::string line(r.msg);
      // Only the call's own pairs are gathered, so the module pair bound by logger::New is not in
      // the expected line.
      for (const logger::Field& f : r.call) {
        if (const auto* v = std::get_if<std::string>(&f.value)) {
          line += " " + std::string(f.key) + "=" + *v;
        } else if (const auto* sv = std::get_if<std::string_view>(&f.value)) {
          line += " " + std::string(f.key) + "=" + std::string(*sv);
        }
      }
      std::scoped_lock lock(mu);
      lines.push_back(line);
    }
  };
  auto capture = std::make_shared<Capture>();
  // The root handler is shared by the whole process, so the previous one is put back before the
  // lines are compared.
  const auto previous = logger::CurrentRootHandler();
  logger::Root().SetHandler(capture);
  events::EventSwitch evsw;
  evsw.Start();
  evsw.AddListenerForEvent("thrower", "Ev",
                           [](const events::EventData&) { throw common::Panic("boom"); });
  evsw.FireEvent("Ev", 1);
  evsw.Stop();
  logger::Root().SetHandler(previous);
  std::scoped_lock lock(capture->mu);
  EXPECT_EQ(capture->lines,
            std::vector<std::string>{"Event listener failed listener=thrower event=Ev error=boom"});
}

}  // namespace
}  // namespace init
