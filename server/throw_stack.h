// The stack of a thread at the moment it threw, for the recovery layer's report: by the time
// a handler's exception is caught, the frames that threw it are gone.
#pragma once

#include <string>

namespace server {

// The stack captured when the calling thread threw the exception object at obj, as one frame
// per line; when the most recent throw on this thread was of another object (one thrown
// inside the standard library is not seen), the stack of the caller instead.
std::string ThrowStackFor(const void* obj);

// The calling thread's stack now, one frame per line.
std::string CurrentStack();

}  // namespace server
