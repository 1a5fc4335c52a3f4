/*
 * Checks routing, the handler chain, query decoding, header names and the upgrade checks without
 * opening a socket. The helper serve() fills a Context by hand, runs it through a Router and
 * returns it, so the tests read status, body, errors and stored values from the result. The
 * handlers made by answer() write their text and the matched parameters into the body, which shows
 * both which route ran and what it captured.
 */
#include <gtest/gtest.h>

#include "server/http_server.h"

namespace server {
namespace {

// Serves one request through r and returns the context afterwards.
Context serve(const Router& r, const std::string& method, const std::string& path,
              const std::string& query = "") {
  Context c;
  c.request.method = method;
  c.request.path = path;
  c.request.rawQuery = query;
  r.Serve(c);
  return c;
}

HandlerFunc answer(std::string text) {
  return [text](Context& c) {
    std::string body = text;
    // Parameters are appended in the order of the pattern, so the expected bodies depend on that
    // order too.
    for (const auto& [k, v] : c.Params()) body += " " + k + "=" + v;
    c.response.body = body;
  };
}

TEST(RouterTest, PicksTheMostSpecificRouteAndFillsParameters) {
  Router r;
  r.GET("/accounts", {answer("list")});
  r.GET("/accounts/:address", {answer("one")});
  r.GET("/accounts/:address/storage", {answer("storage")});
  r.GET("/accounts/:address/storage/:key", {answer("at")});
  // Registered after "/accounts/:address", which also matches this path, so the "literal" row
  // passes only if rank and not registration order decides.
  r.GET("/accounts/special", {answer("literal")});
  r.GET("/event_subs/:id", {answer("poll")});
  r.DELETE("/event_subs/:id", {answer("unsub")});
  r.GET("/files/*rest", {answer("files")});
  r.GET("/", {answer("root")});
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/accounts", 200, "list"},
      {"GET", "/accounts/AB12", 200, "one address=AB12"},
      {"GET", "/accounts/special", 200, "literal"},
      {"GET", "/accounts/AB12/storage", 200, "storage address=AB12"},
      {"GET", "/accounts/AB12/storage/00FF", 200, "at address=AB12 key=00FF"},
      {"GET", "/event_subs/7", 200, "poll id=7"},
      {"DELETE", "/event_subs/7", 200, "unsub id=7"},
      {"GET", "/files/a/b/c", 200, "files rest=/a/b/c"},
      {"GET", "/files/", 200, "files rest=/"},
      {"GET", "/", 200, "root"},
      // A parameter never matches an empty segment, and nothing matches a longer path.
      {"GET", "/accounts/", 404, "404 page not found"},
      {"GET", "/accounts/AB12/storage/00FF/more", 404, "404 page not found"},
      {"GET", "/nothing", 404, "404 page not found"},
      // The method is part of the route.
      {"POST", "/accounts", 404, "404 page not found"},
      {"PUT", "/event_subs/7", 404, "404 page not found"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    // answer() sets no status, so the 200 in the rows is the value a response starts with.
    Context c = serve(r, tc.method, tc.path);
    EXPECT_EQ(c.response.status, tc.status);
    EXPECT_EQ(c.response.body, tc.body);
  }
}

// A chain holds the layers first, also when no route matches and the 404 answer takes the route's
// place.
TEST(RouterTest, LayersRunInOrderAlsoWithoutARoute) {
  Router r;
  std::vector<std::string> seen;
  r.GET("/x", {[&](Context& c) {
          seen.push_back("route");
          c.response.body = "x";
        }});
  // A layer added after the route still wraps it.
  r.Use([&](Context& c) {
    seen.push_back("outer in");
    c.Next();
    seen.push_back("outer out " + std::to_string(c.response.status));
  });
  // This layer does not call Next. The loop in Context::Next goes on to the route once it returns.
  r.Use([&](Context&) { seen.push_back("inner"); });
  serve(r, "GET", "/x");
  // The outer layer's second entry comes last, because its call to Next returns only after the
  // inner layer and the route have run.
  EXPECT_EQ(seen, (std::vector<std::string>{"outer in", "inner", "route", "outer out 200"}));
  seen.clear();
  serve(r, "GET", "/y");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer in", "inner", "outer out 404"}));
}

TEST(RouterTest, AbortStopsTheChainAndValuesReachTheHandler) {
  Router r;
  // The first handler either aborts or leaves a value for the second one. The return after the
  // abort is needed, as aborting does not leave the running function.
  auto check = [](Context& c) {
    if (c.Param("id") == "bad") {
      c.Error("Malformed id");
      c.AbortWithStatus(400);
      return;
    }
    c.Set("id", std::string(c.Param("id")) + "!");
  };
  r.GET("/things/:id", {check, [](Context& c) {
                          const std::string* v = c.GetAs<std::string>("id");
                          c.response.body = v ? *v : "missing";
                        }});
  Context ok = serve(r, "GET", "/things/7");
  EXPECT_EQ(ok.response.body, "7!");
  EXPECT_TRUE(ok.Errors().empty());
  Context bad = serve(r, "GET", "/things/bad");
  EXPECT_EQ(bad.response.status, 400);
  // An empty body shows that the second handler did not run; it would have written "missing".
  EXPECT_EQ(bad.response.body, "");
  EXPECT_EQ(bad.Errors(), std::vector<std::string>{"Malformed id"});
  EXPECT_EQ(bad.Get("id"), nullptr);
}

TEST(RouterTest, RefusesMalformedAndDuplicatePatterns) {
  Router r;
  r.GET("/a/:x", {answer("a")});
  for (const char* p : {"a/b", "", "/a/:", "/a/*rest/more", "/b/*"}) {
    SCOPED_TRACE(p);
    EXPECT_THROW(r.GET(p, {answer("z")}), common::Panic);
  }
  EXPECT_THROW(r.GET("/a/:x", {answer("again")}), common::Panic);
  // The same pattern under another method is a different route.
  EXPECT_NO_THROW(r.POST("/a/:x", {answer("post")}));
}

TEST(RouterTest, QueryValuesAreFormDecoded) {
  Request r;
  // In the first value "%3E" is ">", "%3D" is "=" and "+" is a blank. The second "q" is there to
  // be ignored, and "%zz%4" has no complete hex pair, so it stays as it is.
  r.rawQuery = "q=height%3E%3D5+and+x&q=second&empty=&flag&pct=%zz%4";
  EXPECT_EQ(r.Query("q"), "height>=5 and x");
  EXPECT_EQ(r.Query("empty"), "");
  EXPECT_EQ(r.Query("flag"), "");
  EXPECT_EQ(r.Query("absent"), "");
  EXPECT_EQ(r.Query("pct"), "%zz%4");
}

TEST(RouterTest, HeaderNamesIgnoreCase) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("content-type", "b");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  h.Set("Content-type", "c");
  // Set removed both earlier fields despite their different spelling and left one.
  ASSERT_EQ(h.All().size(), 1u);
  EXPECT_EQ(h.Get("content-type"), "c");
  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(RouterTest, UpgradeIsRefusedForAnOrdinaryRequest) {
  Context c;
  c.request.method = "GET";
  // The request has no headers yet, so the check of the Connection header is the one that refuses
  // it.
  common::Error err = c.Upgrade(UpgradeOptions{}, [](std::shared_ptr<WebSocketConn>) {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("upgrade"), std::string::npos) << err.String();
  EXPECT_FALSE(c.Upgrading());
  // The token is second in the list and capitalised, so this passes only if the list is split and
  // case is ignored.
  c.request.headers.Add("Connection", "keep-alive, Upgrade");
  c.request.headers.Add("Upgrade", "websocket");
  c.request.headers.Add("Sec-WebSocket-Version", "13");
  c.request.headers.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  UpgradeOptions refuseAll;
  refuseAll.checkOrigin = [](const Request&) { return false; };
  // All required headers are present now, so only the origin check can refuse this call.
  EXPECT_TRUE(c.Upgrade(refuseAll, [](std::shared_ptr<WebSocketConn>) {}));
  // The same context is accepted after a refusal, since a refused call stores nothing.
  EXPECT_FALSE(c.Upgrade(UpgradeOptions{}, [](std::shared_ptr<WebSocketConn>) {}));
  EXPECT_TRUE(c.Upgrading());
}

}  // namespace
}  // namespace server
