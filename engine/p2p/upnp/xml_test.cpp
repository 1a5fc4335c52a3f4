/*
 * Checks the XML reader on one rich document and a table of refused ones, then the URL parser that
 * the HTTP client relies on. The tables compare exact error texts for XML, but for URLs just
 * whether parsing succeeds and which parts come out.
 */
#include "engine/p2p/upnp/xml.h"

#include <gtest/gtest.h>

#include "engine/p2p/upnp/http.h"

namespace p2p::upnp {
namespace {

TEST(XML, NamespacesTextAndReferences) {
  // The text ends in a lone opening bracket, which would be a syntax error if anything after the
  // root were read. The CDATA part keeps its reference literally, while the same reference outside
  // it is replaced.
  const std::string doc =
      "<?xml version=\"1.0\"?>\n<!-- a comment -->\n"
      "<s:Envelope xmlns:s=\"urn:env\" xmlns=\"urn:default\">"
      "<s:Body><Resp xmlns:u='urn:u'><u:Value>a&lt;b&amp;c&#65;&#x42;&quot;&apos;&gt;"
      "<![CDATA[<raw>&amp;]]></u:Value><Plain/></Resp></s:Body><Other>x</Other>"
      "</s:Envelope> trailing text is not read <";
  std::unique_ptr<XMLElement> root;
  ASSERT_FALSE(ParseXML(doc, root));
  EXPECT_EQ(root->Local, "Envelope");
  EXPECT_EQ(root->Space, "urn:env");
  ASSERT_EQ(root->Children.size(), 2u);
  const std::string_view env = "urn:env", other = "urn:other";
  const XMLElement* body = root->Child("Body", &env);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(root->Child("Body", &other), nullptr);
  const XMLElement* resp = body->Child("Resp");
  ASSERT_NE(resp, nullptr);
  // Resp has no prefix and takes the default namespace from the root, although it declares u
  // itself for its child.
  EXPECT_EQ(resp->Space, "urn:default");
  const XMLElement* value = resp->Child("Value");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->Space, "urn:u");
  EXPECT_EQ(value->Text, "a<b&cAB\"'><raw>&amp;");
  ASSERT_NE(resp->Child("Plain"), nullptr);
  EXPECT_EQ(resp->Child("Plain")->Space, "urn:default");
  EXPECT_EQ(root->Child("Other")->Text, "x");
}

TEST(XML, Refusals) {
  std::string nested;
  // The loop runs to kMaxXMLDepth inclusive, giving 257 open tags; the last is the one refused.
  for (size_t i = 0; i <= kMaxXMLDepth; ++i) nested += "<a>";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<!DOCTYPE r [<!ENTITY x \"y\">]><r>&x;</r>", "XML: document type declarations are refused"},
      {"<r><!ENTITY x \"y\"></r>", "XML: declarations are refused"},
      {"<r>&x;</r>", "XML syntax error: invalid entity reference &x;"},
      {"<r>&#0;</r>", "XML syntax error: invalid character reference &#0;"},
      {"<r><a></r>", "XML syntax error: unexpected end element </r>"},
      {"<r>", "XML syntax error: unexpected EOF"},
      {"text<r/>", "XML syntax error: text outside the root element"},
      {"", "EOF"},
      {"<r a=b/>", "XML syntax error: unquoted attribute value"},
      {nested, "XML syntax error: elements nested too deep"},
  };
  for (const auto& [doc, want] : cases) {
    std::unique_ptr<XMLElement> root;
    // The nested case is 257 * 3 = 771 characters long, so a failure message shows just the
    // beginning.
    EXPECT_EQ(ParseXML(doc, root).String(), want) << doc.substr(0, 60);
  }
}

TEST(HTTPURL, Parse) {
  struct Case {
    std::string url;
    bool ok;
    std::string authority, host, target;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"http://192.168.1.1:5000/rootDesc.xml", true, "192.168.1.1:5000", "192.168.1.1",
       "/rootDesc.xml", 5000},
      {"HTTP://gw/Ctl?x=1#frag", true, "gw", "gw", "/Ctl?x=1", 80},
      {"http://[fe80::1]:80", true, "[fe80::1]:80", "fe80::1", "/", 80},
      {"http://h?q", true, "h", "h", "/?q", 80},
      {"https://h/", false, "", "", "", 0},
      {"http://", false, "", "", "", 0},
      {"http://:80/", false, "", "", "", 0},
      {"http://h:0/", false, "", "", "", 0},
      {"http://h:x/", false, "", "", "", 0},
      {"http://user@h/", false, "", "", "", 0},
      {"http://h/a b", false, "", "", "", 0},
      {"http://h/a\r\nb", false, "", "", "", 0},
  };
  for (const auto& c : cases) {
    URL u;
    common::Error err = ParseHTTPURL(c.url, u);
    EXPECT_EQ(err.IsNil(), c.ok) << c.url << ": " << err.String();
    // After a failure the fields of u have no promised content, so they are compared for parsed
    // URLs alone.
    if (!c.ok || err) continue;
    EXPECT_EQ(u.Authority, c.authority);
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.RequestTarget, c.target);
    EXPECT_EQ(u.Port, c.port);
  }
}

}  // namespace
}  // namespace p2p::upnp
