// "kelvodb.getAccount" over one keep-alive loopback connection, beside a fixed-body route of
// the same stack (router, the three layers, worker hand-off, encoding) answering a body of
// the same size: the ratio is what the JSON-RPC service and the pipe add to a request (the
// request record, the params codec, the pool's account read, the answer's encoding and its
// trace lines).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "kelvodb/codec.h"
#include "kelvodb/event_subs.h"
#include "kelvodb/json_service.h"
#include "kelvodb/pipe/pipe_test_util.h"
#include "server/http_server.h"
#include "server/logging.h"
#include "server/serve_process.h"
#include "server/test_http_client.h"

namespace {

using kelvodb::pipe::testing::Addr;

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

struct Fixture {
  Fixture() {
    server::ServerConfig sc = server::DefaultServerConfig();
    sc.Logging.ConsoleLogLevel = "crit";  // no access-log line per request
    server::InitLogger(sc);
    devnull = std::fopen("/dev/null", "w");
    kelvodb::SetTraceOutput(devnull);

    pipe = kelvodb::pipe::NewPipe(node.Parts());
    auto codec = kelvodb::NewTCodec();
    subs = kelvodb::NewEventSubscriptions(pipe);
    auto service = kelvodb::NewKelvoDbJsonService(codec, pipe, subs);

    getAccount = post("/rpc", R"({"jsonrpc":"2.0","method":"kelvodb.getAccount","id":"1",)"
                              R"("params":{"address":")" +
                                  common::HexUpper(Addr(1)) + "\"}}");
    // The fixed route answers what getAccount answers, so both move the same bytes.
    server::Request req;
    req.body = getAccount.substr(getAccount.find("\r\n\r\n") + 4);
    server::Response resp;
    service->Process(req, resp);
    fixedBody = resp.body;
    fixed = post("/fixed", req.body);

    router = std::make_shared<server::Router>();
    router->Use(server::Recovery());
    router->Use(server::logHandler());
    router->Use(server::NewCORSMiddleware(sc.CORS));
    kelvodb::JsonRpcServer rpc(service);
    rpc.Start(sc, *router);
    router->POST("/fixed", {[this](server::Context& c) { c.response.body = fixedBody; }});
    server::HttpServerOptions o;
    o.address = "127.0.0.1";
    srv = std::make_unique<server::HttpServer>(router, o);
    ok = !srv->Listen();
    if (ok) srv->Serve();
  }

  kelvodb::pipe::testing::TestNode node;
  std::shared_ptr<kelvodb::pipe::Pipe> pipe;
  std::shared_ptr<kelvodb::EventSubscriptions> subs;
  std::shared_ptr<server::Router> router;
  std::unique_ptr<server::HttpServer> srv;
  std::string getAccount, fixed, fixedBody;
  FILE* devnull = nullptr;
  bool ok = false;
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

void run(benchmark::State& state, const std::string& request) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("listen failed");
    return;
  }
  server::testing::RawClient c(f.srv->Port());
  size_t bytes = 0;
  for (auto _ : state) {
    c.Send(request);
    auto a = c.Read();
    if (a.status != 200 || a.body.size() != f.fixedBody.size()) {
      state.SkipWithError("bad answer");
      break;
    }
    bytes += a.body.size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

void BM_FixedBodyRoute(benchmark::State& state) { run(state, fixture().fixed); }
BENCHMARK(BM_FixedBodyRoute)->UseRealTime();

void BM_GetAccount(benchmark::State& state) { run(state, fixture().getAccount); }
BENCHMARK(BM_GetAccount)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
