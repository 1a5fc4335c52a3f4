/*
 * Defines the machine's shared error constants; the header's extern declarations give these const
 * objects external linkage, without which other files would fail to link.
 */
#include "engine/vm/errors.h"

namespace vm {

const common::Error ErrUnknownAddress("Unknown address");
const common::Error ErrInsufficientBalance("Insufficient balance");
const common::Error ErrInvalidJumpDest("Invalid jump dest");
// Also returned when gas exactly equals a strict charge: 2 units left cannot pay for a 64-byte
// window costing 2.
const common::Error ErrInsufficientGas("Insuffient gas");
const common::Error ErrMemoryOutOfBounds("Memory out of bounds");
const common::Error ErrCodeOutOfBounds("Code out of bounds");
const common::Error ErrInputOutOfBounds("Input out of bounds");
const common::Error ErrCallStackOverflow("Call stack overflow");
const common::Error ErrCallStackUnderflow("Call stack underflow");
const common::Error ErrDataStackOverflow("Data stack overflow");
const common::Error ErrDataStackUnderflow("Data stack underflow");
const common::Error ErrInvalidContract("Invalid contract");

}  // namespace vm
