/*
 * Turns the runtime type name of a C++ type into the dotted form that messages show.
 */
#include "engine/binary/registry.h"

#include <cxxabi.h>

#include <cstdlib>

namespace binary {

std::string DemangledName(const std::type_info& ti) {
  int status = 0;
  char* d = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && d != nullptr) ? d : ti.name();
  // __cxa_demangle allocates d with malloc, so it is released here; free accepts the null of a
  // failure.
  std::free(d);
  // types::SendTx prints as types.SendTx, the way messages name types.
  std::string dotted;
  dotted.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == ':' && i + 1 < out.size() && out[i + 1] == ':') {
      dotted.push_back('.');
      ++i;
    } else {
      dotted.push_back(out[i]);
    }
  }
  return dotted;
}

}  // namespace binary
