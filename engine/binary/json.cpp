/*
 * Parses JSON text into a tree for the template readers, and gives them helpers that name a
 * value's kind in errors and split [B,value] pairs.
 */
#include "engine/binary/json.h"

namespace binary {
namespace detail {

std::string JSONKind(const nlohmann::json& g) {
  switch (g.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "float64";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    default:
      return "unknown";
  }
}

bool ReadByteJSON(const nlohmann::json& g, uint8_t& b, const nlohmann::json*& rest, Error& err) {
  if (!g.is_array()) {
    err = common::Errorf("Expected type [Byte,?] but got type %s", JSONKind(g).c_str());
    return false;
  }
  if (g.size() != 2) {
    err = common::Errorf("Expected [Byte,?] len 2 but got len %zu", g.size());
    return false;
  }
  // Set up front because a non-number skips ReadJSONInt: ["x",v] gives 0, while [256,v] fails with
  // "Invalid number for uint8".
  b = 0;
  // A first element that is no number names no type (byte 0); a number must be an integer
  // token that fits a byte.
  if (g[0].is_number() && !ReadJSONInt(g[0], b, err, kNone)) return false;
  // Points into g rather than copying, so g must outlive rest.
  rest = &g[1];
  return true;
}

}  // namespace detail

bool ParseJSON(std::string_view text, nlohmann::json& out, Error& err) {
  try {
    // parse throws before the assignment happens, so bad text leaves out as it was.
    out = nlohmann::json::parse(text.begin(), text.end());
    return true;
  } catch (const nlohmann::json::exception& e) {
    err = Error(e.what());
    return false;
  }
}

}  // namespace binary
