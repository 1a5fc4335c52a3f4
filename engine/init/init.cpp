#include "engine/init/init.h"

#include <string>
#include <string_view>

#include "engine/account/init.h"
#include "engine/alert/alert.h"
#include "engine/binary/init.h"
#include "engine/consensus/types/init.h"
#include "engine/db/db.h"
#include "engine/events/event_switch.h"
#include "engine/logger/logger.h"
#include "engine/state/init.h"
#include "engine/types/types_init.h"

namespace init {

void InitModules() {
  // The codec's logger is capped over the root handler installed by logger::Init, so the
  // logger comes first. Static initialisers are never relied on: their order across files is
  // undefined.
  logger::Init();
  // The events module sits below the logger: a listener that throws is reported through it.
  events::SetListenerFailureHandler(
      [log = logger::New("module", "events")](std::string_view listener, std::string_view event,
                                              std::string_view what) {
        log.Error("Event listener failed", "listener", std::string(listener), "event",
                  std::string(event), "error", std::string(what));
      });
  binary::Init();
  db::Init();
  account::Init();
  types::Init();
  consensus::types::Init();
  alert::Init();
  state::Init();
}

}  // namespace init
