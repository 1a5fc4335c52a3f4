/*
 * Defines the two end-of-data errors, which compare equal by text.
 */
#include "engine/common/io.h"

namespace common {
const Error ErrEOF("EOF");
const Error ErrUnexpectedEOF("unexpected EOF");
}  // namespace common
