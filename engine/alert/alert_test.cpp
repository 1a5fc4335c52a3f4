#include "engine/alert/alert.h"

#include <gtest/gtest.h>

#include "engine/logger/logger.h"

namespace alert {
namespace {

class Keep : public logger::Handler {
 public:
  void Log(const logger::Record& r) override {
    for (const auto& f : r.ctx) {
      if (f.key == "module") module = std::get<std::string_view>(f.value);
    }
  }
  std::string module;
};

TEST(AlertTest, KeepsTheAppliedConfigurationAndLogsAsItsModule) {
  logger::Init();
  Init();
  Init();  // a second call registers nothing more
  EXPECT_EQ(Config(), nullptr);
  auto c = std::make_shared<config::MapConfig>();
  c->Set("log_level", std::string("info"));
  config::ApplyConfig(c);
  EXPECT_EQ(Config(), c);
  // The configuration is shared: a later Set is seen through the stored store.
  c->Set("chain_id", std::string("kelvo-test"));
  EXPECT_EQ(Config()->GetString("chain_id"), "kelvo-test");

  auto keep = std::make_shared<Keep>();
  auto saved = logger::CurrentRootHandler();
  logger::Root().SetHandler(keep);
  Log().Info("Hello");
  logger::Root().SetHandler(saved);
  EXPECT_EQ(keep->module, "alert");
}

}  // namespace
}  // namespace alert
