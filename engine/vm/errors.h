// Error values of the contract machine. Their texts reach clients as the exception of a call
// event, so they are fixed, misspelling included ("Insuffient gas").
#pragma once

#include "engine/common/error.h"

namespace vm {

extern const common::Error ErrUnknownAddress;       // "Unknown address"
extern const common::Error ErrInsufficientBalance;  // "Insufficient balance"
extern const common::Error ErrInvalidJumpDest;      // "Invalid jump dest"
extern const common::Error ErrInsufficientGas;      // "Insuffient gas"
extern const common::Error ErrMemoryOutOfBounds;    // "Memory out of bounds"
extern const common::Error ErrCodeOutOfBounds;      // "Code out of bounds"
extern const common::Error ErrInputOutOfBounds;     // "Input out of bounds"
extern const common::Error ErrCallStackOverflow;    // "Call stack overflow"
extern const common::Error ErrCallStackUnderflow;   // "Call stack underflow"
extern const common::Error ErrDataStackOverflow;    // "Data stack overflow"
extern const common::Error ErrDataStackUnderflow;   // "Data stack underflow"
extern const common::Error ErrInvalidContract;      // "Invalid contract"

}  // namespace vm
