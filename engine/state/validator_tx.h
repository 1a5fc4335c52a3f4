// The branches of ExecTx that change who validates: bond, unbond, rebond and dupeout. They
// act on the State behind the block cache at once (its validator sets and validator
// records); only a bond's input accounts pass through the cache. Internal to the state
// module: ExecTx (exec_tx.h) is the entry point.
#pragma once

#include <memory>

#include "engine/common/error.h"
#include "engine/events/fireable.h"
#include "engine/state/block_cache.h"
#include "engine/types/tx.h"

namespace state {
namespace detail {

// Each returns the first failed check's error, having changed nothing (a bond may have set
// an input's key on its cached account), or applies the transaction and fires its event
// ("Bond", "Unbond", "Rebond", "Dupeout") with the transaction when evc is not null.
common::Error execBondTx(BlockCache& blockCache, const std::shared_ptr<types::BondTx>& tx,
                         events::Fireable* evc);
common::Error execUnbondTx(BlockCache& blockCache, const std::shared_ptr<types::UnbondTx>& tx,
                           events::Fireable* evc);
common::Error execRebondTx(BlockCache& blockCache, const std::shared_ptr<types::RebondTx>& tx,
                           events::Fireable* evc);
common::Error execDupeoutTx(BlockCache& blockCache, const std::shared_ptr<types::DupeoutTx>& tx,
                            events::Fireable* evc);

}  // namespace detail

// Unqualified names for exec_tx.cpp; they go once it names detail:: itself.
using detail::execBondTx;
using detail::execDupeoutTx;
using detail::execRebondTx;
using detail::execUnbondTx;

}  // namespace state
