#include "engine/init/init.h"

#include "engine/account/init.h"
#include "engine/alert/alert.h"
#include "engine/binary/init.h"
#include "engine/consensus/types/init.h"
#include "engine/db/db.h"
#include "engine/logger/logger.h"
#include "engine/state/init.h"
#include "engine/types/types_init.h"

namespace init {

void InitModules() {
  // The codec's logger is capped over the root handler installed by logger::Init, so the
  // logger comes first. Static initialisers are never relied on: their order across files is
  // undefined.
  logger::Init();
  binary::Init();
  db::Init();
  account::Init();
  types::Init();
  consensus::types::Init();
  alert::Init();
  state::Init();
}

}  // namespace init
