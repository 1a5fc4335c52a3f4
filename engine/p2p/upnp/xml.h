// A small XML reader for the gateway's device description and SOAP replies: elements with
// their namespace and local name, their own character data, and their children in document
// order. It refuses document type declarations and entity declarations, so a reply cannot
// make it expand entities or fetch anything; only the five predefined entities and
// character references are understood.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"

namespace p2p::upnp {

struct XMLElement {
  std::string Space;  // namespace name, "" when none is in scope
  std::string Local;  // name without prefix
  std::string Text;   // the element's own character data (children's left out), unescaped
  std::vector<std::unique_ptr<XMLElement>> Children;

  // The first child with that local name (and namespace, when space is given), or null.
  const XMLElement* Child(std::string_view local, const std::string_view* space = nullptr) const;
};

// Elements may nest this deep.
inline constexpr size_t kMaxXMLDepth = 256;

// The document's root element. What follows the root's end is not read. Errors for
// malformed markup, unknown entities, DTDs and declarations, and deeper nesting than
// kMaxXMLDepth.
common::Error ParseXML(std::string_view doc, std::unique_ptr<XMLElement>& root);

}  // namespace p2p::upnp
