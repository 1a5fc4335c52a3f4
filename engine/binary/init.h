// Module start-up of the codec.
#pragma once

#include "engine/logger/log.h"

namespace binary {

// Creates the module logger ("module" = "binary"): it passes warnings and worse to the root
// handler installed at this moment, whatever root handler comes later. Idempotent; call after
// logger::Init and before anything reads or writes records. The codec logs no values it
// reads or writes: byte strings may be private keys.
void Init();

// The module logger (a root child before Init).
const logger::Logger& Log();

}  // namespace binary
