// The engine RPC's cost per request over one keep-alive loopback connection, beside the floor
// it stands on: the shared transport answering a fixed body of the same size from a bare
// route in the same run. The ratio is what the engine layer adds (the recovering and logging
// layer, the multiplexer, reading the arguments with the codec, writing the response record).
//
//   ninja -C <build> kelvodb_rpc_server_bench && <build>/engine/rpc/server/kelvodb_rpc_server_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/binary/field.h"
#include "engine/logger/handler.h"
#include "engine/logger/logger.h"
#include "engine/rpc/server/handlers.h"
#include "engine/rpc/server/http_server.h"
#include "server/http_server.h"
#include "server/test_http_client.h"

namespace {

using ::server::testing::RawClient;

struct Height {
  uint64_t Value = 0;
  static constexpr std::string_view kTypeName = "bench.Height";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("height", &Height::Value, binary::kVarint));
  }
};

rpc::types::Result<std::shared_ptr<Height>> height(uint64_t h) {
  return {std::make_shared<Height>(Height{h}), common::Error()};
}

const char kURL[] = "GET /height?height=1234567 HTTP/1.1\r\nHost: bench\r\n\r\n";
const std::string kJSONBody = R"({"jsonrpc":"2.0","method":"height","params":[1234567],"id":1})";
const std::string kJSONRequest =
    "POST / HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(kJSONBody.size()) +
    "\r\n\r\n" + kJSONBody;
// What the engine answers, so the floor sends as many bytes.
const std::string kAnswer = R"({"result":{"height":1234567},"error":"","id":"","jsonrpc":"2.0"})";

void quietLog() {
  // A node logs at "info": the debug lines of every request are filtered, not formatted.
  logger::Root().SetHandler(logger::LvlFilterHandler(logger::Lvl::Info, logger::DiscardHandler()));
}

void run(benchmark::State& state, uint16_t port, const std::string& request) {
  RawClient c(port);
  for (auto _ : state) {
    c.Send(request);
    auto a = c.Read();
    if (a.status != 200 || a.body.size() != kAnswer.size()) {
      state.SkipWithError("bad answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void engineRoute(benchmark::State& state, const std::string& request) {
  quietLog();
  rpc::server::FuncMap funcs;
  funcs["height"] = rpc::server::NewRPCFunc(height, {"height"});
  auto mux = std::make_shared<rpc::server::ServeMux>();
  rpc::server::RegisterRPCFuncs(*mux, funcs);
  auto l = rpc::server::StartHTTPServer(
      "127.0.0.1:0",
      [mux](rpc::server::ResponseWriter& w, const ::server::Request& r) { mux->ServeHTTP(w, r); });
  if (l.Err) {
    state.SkipWithError("listen failed");
    return;
  }
  run(state, l.Value->Port(), request);
  l.Value->Close();
}

void BM_EngineURLRoute(benchmark::State& state) { engineRoute(state, kURL); }
BENCHMARK(BM_EngineURLRoute)->UseRealTime();

void BM_EngineJSONRPC(benchmark::State& state) { engineRoute(state, kJSONRequest); }
BENCHMARK(BM_EngineJSONRPC)->UseRealTime();

// The floors: the transport with a route that answers the same bytes without any engine code,
// for the URL request and for the JSON-RPC one (a POST with a body).
void transportFloor(benchmark::State& state, bool post, const std::string& request) {
  quietLog();
  auto router = std::make_shared<::server::Router>();
  ::server::HandlerFunc answer = [](::server::Context& c) {
    c.response.headers.Set("Content-Type", "application/json");
    c.response.body = kAnswer;
  };
  if (post) {
    router->POST("/", {answer});
  } else {
    router->GET("/height", {answer});
  }
  ::server::HttpServerOptions o;
  o.address = "127.0.0.1";
  ::server::HttpServer srv(router, o);
  if (srv.Listen()) {
    state.SkipWithError("listen failed");
    return;
  }
  srv.Serve();
  run(state, srv.Port(), request);
}

void BM_TransportFixedBodyFloor(benchmark::State& state) { transportFloor(state, false, kURL); }
BENCHMARK(BM_TransportFixedBodyFloor)->UseRealTime();

void BM_TransportFixedBodyPostFloor(benchmark::State& state) {
  transportFloor(state, true, kJSONRequest);
}
BENCHMARK(BM_TransportFixedBodyPostFloor)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
