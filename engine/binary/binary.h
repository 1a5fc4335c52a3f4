// The engine's codec: binary and JSON forms of every record, registered type bytes, the
// tagged primitive codec and the one-call entry points. See field.h for how a record
// declares its fields.
#pragma once

#include "engine/binary/codec.h"
#include "engine/binary/field.h"
#include "engine/binary/hash.h"
#include "engine/binary/json.h"
#include "engine/binary/primitives.h"
#include "engine/binary/reflect.h"
#include "engine/binary/registry.h"
