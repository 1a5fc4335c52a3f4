#include "engine/init/init.h"

#include <gtest/gtest.h>

#include "engine/binary/binary.h"
#include "engine/config/config.h"
#include "engine/types/tx.h"

namespace init {
namespace {

TEST(Init, RegistersTypesAndHooksOnce) {
  InitModules();
  InitModules();  // idempotent: no second registration, no duplicate hooks
  auto tx = std::make_shared<types::SendTx>();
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

}  // namespace
}  // namespace init
