// Start-up of module types.
#pragma once

#include "engine/config/config.h"

namespace types {

// Runs account::Init, registers the Tx interface with its seven kinds (SendTx 0x01, CallTx
// 0x02, NameTx 0x03, BondTx 0x11, UnbondTx 0x12, RebondTx 0x13, DupeoutTx 0x14) and the
// module's configuration hook. Idempotent; must run before any thread reads or writes a
// transaction. Called by the start-up function, and by tests.
void Init();

// The configuration the hook kept when it was applied, or null before. Block data hashes
// read "chain_id" from it.
config::ConfigPtr GetConfig();

}  // namespace types
