/*
 * Turns a document into a tree of XMLElement in one forward pass, without recursion. Run
 * alternates between the text up to the next opening bracket and the markup that starts there,
 * with pos_ as the shared read position. Start tags attach an element to the innermost open one
 * and push it on stack_; end tags pop it and drop the namespace bindings it introduced. The pass
 * ends when the stack becomes empty, and the tree is handed to the caller only then, so a failed
 * parse leaves the caller's pointer as it was.
 */
#include "engine/p2p/upnp/xml.h"

#include <charconv>
#include <cstdint>
#include <utility>

namespace p2p::upnp {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Defined by exclusion, so a colon counts and a prefixed name is read in one piece. Leaving out
// the slash and the equals sign makes names end before a self-closing mark and before an
// attribute's value.
bool isNameChar(char c) {
  return !isSpace(c) && c != '/' && c != '>' && c != '<' && c != '=' && c != '"' && c != '\'' &&
         c != '&' && c != '!' && c != '?';
}

// The caller must have ruled out surrogates and values above 0x10FFFF, as unescape does. Example:
// 0xE9 gives C0|3 and 80|29 in hex, the bytes C3 A9.
void appendUTF8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

common::Error syntax(const std::string& what) { return common::Error("XML syntax error: " + what); }

// Appends s with its entity and character references replaced.
common::Error unescape(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    size_t amp = s.find('&', i);
    out.append(s.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
    if (amp == std::string_view::npos) return {};
    size_t semi = s.find(';', amp);
    // Allows up to 11 characters between the ampersand and the semicolon, so a stray ampersand is
    // not paired with a semicolon far down the text.
    if (semi == std::string_view::npos || semi - amp > 12) return syntax("unterminated reference");
    std::string_view ref = s.substr(amp + 1, semi - amp - 1);
    if (ref == "lt") {
      out.push_back('<');
    } else if (ref == "gt") {
      out.push_back('>');
    } else if (ref == "amp") {
      out.push_back('&');
    } else if (ref == "apos") {
      out.push_back('\'');
    } else if (ref == "quot") {
      out.push_back('"');
    } else if (ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      auto [p, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // from_chars stops quietly at the first bad digit, so p must have reached the end: 65x is
      // refused, not read as 65. An overflow is reported through ec.
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || cp == 0 ||
          cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return syntax("invalid character reference &" + std::string(ref) + ";");
      }
      appendUTF8(cp, out);
    } else {
      return syntax("invalid entity reference &" + std::string(ref) + ";");
    }
    // Continues behind the semicolon, so replaced text is not scanned again: &amp;lt; becomes &lt;
    // and stays so.
    i = semi + 1;
  }
  return {};
}

struct Open {
  // Not owning: the tree holds the element. The pointer stays valid while siblings are added,
  // because Children stores unique_ptrs and growth moves those, not the elements.
  XMLElement* el;
  std::string qname;
  size_t bindings;  // namespace bindings in scope before this element
};

// Good for one document: Run moves the root out and does not reset the state. The text behind the
// view must live until Run returns.
class Parser {
 public:
  explicit Parser(std::string_view doc) : d_(doc) {}

  common::Error Run(std::unique_ptr<XMLElement>& root) {
    for (;;) {
      size_t lt = d_.find('<', pos_);
      std::string_view text = d_.substr(pos_, lt == std::string_view::npos ? lt : lt - pos_);
      if (!stack_.empty()) {
        if (common::Error err = unescape(text, stack_.back().el->Text)) return err;
      } else {
        for (char c : text) {
          if (!isSpace(c)) return syntax("text outside the root element");
        }
      }
      if (lt == std::string_view::npos) {
        // A finished root has already returned below, so a root_ at this point is still open.
        // Without one, the input held nothing but blanks, comments or processing instructions.
        return root_ ? syntax("unexpected EOF") : common::Error("EOF");
      }
      pos_ = lt;
      bool done = false;
      if (common::Error err = markup(done)) return err;
      if (done) {
        root = std::move(root_);
        return {};
      }
    }
  }

 private:
  bool startsWith(std::string_view p) const { return d_.compare(pos_, p.size(), p) == 0; }

  common::Error skipPast(std::string_view end, const char* what) {
    size_t at = d_.find(end, pos_);
    if (at == std::string_view::npos) return syntax(std::string("unterminated ") + what);
    pos_ = at + end.size();
    return {};
  }

  void skipSpace() {
    while (pos_ < d_.size() && isSpace(d_[pos_])) ++pos_;
  }

  std::string_view name() {
    size_t start = pos_;
    while (pos_ < d_.size() && isNameChar(d_[pos_])) ++pos_;
    return d_.substr(start, pos_ - start);
  }

  // The namespace bound to prefix; a prefix nobody declared stands for itself.
  std::string resolve(std::string_view prefix) const {
    // Searched from the newest binding back, so an inner declaration hides an outer one for the
    // same prefix.
    for (size_t i = bindings_.size(); i-- > 0;) {
      if (bindings_[i].first == prefix) return bindings_[i].second;
    }
    return std::string(prefix);
  }

  // One piece of markup at pos_; done once the root element has ended.
  common::Error markup(bool& done) {
    // The order matters: comments and CDATA also begin like a declaration, so they must be tested
    // before the general refusal further down.
    if (startsWith("<?")) return skipPast("?>", "processing instruction");
    if (startsWith("<!--")) return skipPast("-->", "comment");
    if (startsWith("<![CDATA[")) {
      if (stack_.empty()) return syntax("character data outside the root element");
      size_t start = pos_ + 9;
      size_t end = d_.find("]]>", start);
      if (end == std::string_view::npos) return syntax("unterminated CDATA section");
      // Appended without unescape, since references have no meaning inside CDATA; 9 is the length
      // of the opening mark.
      stack_.back().el->Text.append(d_.substr(start, end - start));
      pos_ = end + 3;
      return {};
    }
    if (startsWith("<!DOCTYPE"))
      return common::Error("XML: document type declarations are refused");
    if (startsWith("<!")) return common::Error("XML: declarations are refused");
    if (startsWith("</")) {
      pos_ += 2;
      std::string_view n = name();
      skipSpace();
      if (pos_ >= d_.size() || d_[pos_] != '>') return syntax("malformed end tag");
      ++pos_;
      // Compares the names as written, prefix included, so a different prefix does not close the
      // element even when both map to the same namespace.
      if (stack_.empty() || stack_.back().qname != n) {
        return syntax("unexpected end element </" + std::string(n) + ">");
      }
      bindings_.resize(stack_.back().bindings);
      stack_.pop_back();
      done = stack_.empty();
      return {};
    }
    return startTag(done);
  }

  common::Error startTag(bool& done) {
    ++pos_;
    std::string_view qname = name();
    if (qname.empty()) return syntax("expected element name after <");
    const size_t outer = bindings_.size();
    bool selfClosing = false;
    for (;;) {
      skipSpace();
      if (pos_ >= d_.size()) return syntax("unexpected EOF in tag");
      if (d_[pos_] == '>') {
        ++pos_;
        break;
      }
      if (startsWith("/>")) {
        pos_ += 2;
        selfClosing = true;
        break;
      }
      std::string_view an = name();
      skipSpace();
      if (an.empty() || pos_ >= d_.size() || d_[pos_] != '=') return syntax("malformed attribute");
      ++pos_;
      skipSpace();
      if (pos_ >= d_.size() || (d_[pos_] != '"' && d_[pos_] != '\'')) {
        return syntax("unquoted attribute value");
      }
      char q = d_[pos_++];
      size_t end = d_.find(q, pos_);
      if (end == std::string_view::npos) return syntax("unterminated attribute value");
      std::string value;
      if (common::Error err = unescape(d_.substr(pos_, end - pos_), value)) return err;
      pos_ = end + 1;
      // Other attributes mean nothing to the records read here.
      if (an == "xmlns") {
        bindings_.emplace_back("", std::move(value));
      } else if (an.substr(0, 6) == "xmlns:") {
        bindings_.emplace_back(std::string(an.substr(6)), std::move(value));
      }
    }
    // Created after the attribute loop, because an xmlns attribute on this tag also applies to the
    // tag's own prefix.
    auto el = std::make_unique<XMLElement>();
    size_t colon = qname.find(':');
    if (colon == std::string_view::npos) {
      el->Local = std::string(qname);
      el->Space = resolve("");
    } else {
      el->Local = std::string(qname.substr(colon + 1));
      el->Space = resolve(qname.substr(0, colon));
    }
    XMLElement* raw = el.get();
    if (stack_.empty()) {
      root_ = std::move(el);
    } else {
      stack_.back().el->Children.push_back(std::move(el));
    }
    if (selfClosing) {
      // A self-closing element is not pushed, so no end tag will drop its bindings later. An empty
      // stack here means it was the root itself.
      bindings_.resize(outer);
      done = stack_.empty();
      return {};
    }
    // With 256 elements open, one more that stays open is refused. The limit also bounds the
    // recursion when the tree is destroyed.
    if (stack_.size() >= kMaxXMLDepth) return syntax("elements nested too deep");
    stack_.push_back(Open{raw, std::string(qname), outer});
    return {};
  }

  std::string_view d_;
  size_t pos_ = 0;
  std::unique_ptr<XMLElement> root_;
  std::vector<Open> stack_;
  std::vector<std::pair<std::string, std::string>> bindings_;
};

}  // namespace

// A null space accepts whichever namespace the child has; a pointer to an empty view asks for a
// child in none. The result belongs to this element.
const XMLElement* XMLElement::Child(std::string_view local, const std::string_view* space) const {
  for (const auto& c : Children) {
    if (c->Local == local && (space == nullptr || c->Space == *space)) return c.get();
  }
  return nullptr;
}

common::Error ParseXML(std::string_view doc, std::unique_ptr<XMLElement>& root) {
  return Parser(doc).Run(root);
}

}  // namespace p2p::upnp
