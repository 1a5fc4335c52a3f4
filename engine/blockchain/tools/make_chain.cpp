// Builds a valid chain offline into a node's base directory, for the block-sync tests:
//
//   kelvodb_make_chain <base directory> <blocks> [<send key> <every>]
//
// Reads the engine configuration (config.toml must exist), the genesis document and the
// private validator of the directory, opens the node's "blockstore" and "state" stores (the
// genesis state when none is stored) and appends <blocks> blocks, each committed by the
// private validator's key: the key must hold more than two thirds of the bonded power, as the
// one validator of the genesis does. With <send key> (a byte n: the deterministic test key
// whose seed is 32 bytes n) every <every>-th block carries a send of 1 unit from that key's
// account, which the genesis must fund.
//
// On success it prints "@@ CHAIN <height> <last block hash> <state hash>" (upper-case hex) and
// exits 0; on failure the reason and exit status 1.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/account/init.h"
#include "engine/binary/init.h"
#include "engine/blockchain/store.h"
#include "engine/blockchain/tools/chain.h"
#include "engine/config/config.h"
#include "engine/config/torvane/config.h"
#include "engine/db/db.h"
#include "engine/logger/logger.h"
#include "engine/state/exec_test_util.h"
#include "engine/state/genesis.h"
#include "engine/state/init.h"
#include "engine/state/priv_validator.h"
#include "engine/types/types_init.h"

namespace {

uint64_t parseCount(const char* text, const char* what) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0')
    common::Panicf("%s must be a decimal number, not %s", what, text);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s <base directory> <blocks> [<send key> <every>]\n", argv[0]);
    return 2;
  }
  try {
    logger::Init();
    binary::Init();
    db::Init();
    account::Init();
    types::Init();
    state::Init();
    std::shared_ptr<config::MapConfig> cfg = config::torvane::GetConfig(argv[1]);
    config::ApplyConfig(cfg);
    const uint64_t blocks = parseCount(argv[2], "blocks");
    uint64_t sendKey = 0, every = 0;
    if (argc == 5) {
      sendKey = parseCount(argv[3], "send key");
      every = parseCount(argv[4], "every");
      if (sendKey == 0 || sendKey > 255 || every == 0) common::Panicf("bad send key or period");
    }

    db::DBPtr stateDB = db::GetDB("state");
    std::shared_ptr<state::State> st = state::LoadState(stateDB);
    if (!st) {
      st = state::MakeGenesisStateFromFile(stateDB, cfg->GetString("genesis_file"));
      st->Save();
    }
    // Block hashes read the configured chain id, as in the node.
    cfg->Set("chain_id", st->ChainID);
    auto store = blockchain::NewBlockStore(db::GetDB("blockstore"));
    if (store->Height() != st->LastBlockHeight) {
      common::Panicf("the store ends at %llu but the state at %llu",
                     static_cast<unsigned long long>(store->Height()),
                     static_cast<unsigned long long>(st->LastBlockHeight));
    }
    auto pv = state::LoadPrivValidator(cfg->GetString("priv_validator_file"));
    blockchain::tools::ValidatorKeys keys;
    keys.emplace(pv->Address, pv->PrivKey);

    std::shared_ptr<account::PrivAccount> sender;
    uint64_t sequence = 0;
    if (sendKey != 0) {
      sender = state::testing::Key(static_cast<uint8_t>(sendKey));
      auto acc = st->GetAccount(sender->Address);
      if (!acc)
        common::Panicf("the genesis has no account for send key %llu",
                       static_cast<unsigned long long>(sendKey));
      sequence = acc->Sequence;
    }
    const std::string chainID = st->ChainID;
    auto txsAt = [&](uint64_t height) {
      std::vector<std::shared_ptr<types::Tx>> txs;
      if (sender && height % every == 0) {
        auto tx = std::make_shared<types::SendTx>();
        tx->Inputs.push_back(
            state::testing::MakeInput({static_cast<uint8_t>(sendKey), 1, ++sequence}));
        tx->AddOutput(state::testing::Addr(200), 1);
        tx->SignInput(chainID, 0, *sender);
        txs.push_back(std::move(tx));
      }
      return txs;
    };
    blockchain::tools::ExtendChain(*st, store.get(), keys, blocks, txsAt);
    std::printf("@@ CHAIN %llu %s %s\n", static_cast<unsigned long long>(store->Height()),
                common::HexUpper(st->LastBlockHash).c_str(), common::HexUpper(st->Hash()).c_str());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
    std::fflush(stdout);
    return 1;
  }
  return 0;
}
