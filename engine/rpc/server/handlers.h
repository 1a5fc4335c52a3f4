// The two endpoints over a route table: one URL route per function ("/" + name, arguments
// from the query string or form) and JSON-RPC at "/" (arguments positional in "params").
// Both answer with one rpc::types::RPCResponse, status 200, failures included.
#pragma once

#include <string>
#include <string_view>

#include "engine/rpc/server/rpc_func.h"
#include "engine/rpc/server/writer.h"
#include "engine/rpc/types/types.h"

namespace rpc::server {

// Registers the URL handler of every function at "/" + its name, then the JSON-RPC handler
// over the whole table at "/", which therefore also takes every path nothing else matches.
void RegisterRPCFuncs(ServeMux& mux, const FuncMap& funcs);

// The query parameter name; when that is empty, the form field name of a form-encoded body
// (POST, PUT and PATCH with Content-Type application/x-www-form-urlencoded); else "".
std::string GetParam(const ::server::Request& r, std::string_view name);

// Writes the response's JSON form with Content-Type "application/json" and status 200. A
// result that cannot be encoded is logged ("Failed to write RPC response") and the part
// written before the failure is sent.
void WriteRPCResponse(ResponseWriter& w, const types::RPCResponse& res);

// The handlers RegisterRPCFuncs registers, for callers that build their own table.
Handler MakeJSONRPCHandler(FuncMap funcs);
Handler MakeHTTPHandler(std::shared_ptr<const RPCFunc> f);

// How the argument-count error shows the received params (an array): each as text ("5",
// "abc", "map[k:v]", "<nil>"), blank-separated in brackets; deep nesting is elided.
std::string ParamsText(const nlohmann::json& params);

}  // namespace rpc::server
