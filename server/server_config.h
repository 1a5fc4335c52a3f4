// The client API server's own configuration, kept in "server_conf.toml" in the base directory.
//
// The file is read strictly: a key the record does not have, a value of the wrong type or a
// number out of range for its field fails the whole read. Keys absent from the file keep the
// record's empty values (zero, false, empty text, list not set); they do not take the
// defaults. The writer emits the tables bind, TLS, CORS, HTTP, web_socket, logging, each with
// its keys in a fixed order, and leaves lists that are not set out of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"

namespace server {

// A list that may be "not set" (std::nullopt), which is distinct from an empty list.
using OptionalList = std::optional<std::vector<std::string>>;

struct BindConfig {
  std::string Address;  // empty: all interfaces
  uint16_t Port = 0;
  friend bool operator==(const BindConfig&, const BindConfig&) = default;
};

struct TLSConfig {
  bool TLS = false;
  std::string CertPath;  // PEM certificate
  std::string KeyPath;   // PEM private key
  friend bool operator==(const TLSConfig&, const TLSConfig&) = default;
};

struct CORSConfig {
  bool Enable = false;  // carried, never consulted: the cross-origin layer is always on
  OptionalList AllowOrigins;
  bool AllowCredentials = false;
  OptionalList AllowMethods;
  OptionalList AllowHeaders;
  OptionalList ExposeHeaders;
  uint64_t MaxAge = 0;  // nanoseconds
  friend bool operator==(const CORSConfig&, const CORSConfig&) = default;
};

struct HTTPConfig {
  std::string JsonRpcEndpoint;
  friend bool operator==(const HTTPConfig&, const HTTPConfig&) = default;
};

struct WebSocketConfig {
  std::string WebSocketEndpoint;
  uint64_t MaxWebSocketSessions = 0;
  friend bool operator==(const WebSocketConfig&, const WebSocketConfig&) = default;
};

struct LoggingConfig {
  std::string ConsoleLogLevel;
  std::string FileLogLevel;
  std::string LogFile;  // empty: no log file
  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

// The tables of the file: "bind", "TLS", "CORS", "HTTP", "web_socket", "logging". A
// value-initialised record holds the empty values a read starts from.
struct ServerConfig {
  BindConfig Bind;
  TLSConfig TLS;
  CORSConfig CORS;
  HTTPConfig HTTP;
  WebSocketConfig WebSocket;
  LoggingConfig Logging;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// Port 1337 on all interfaces, plain HTTP, no CORS lists set, "/rpc", "/socketrpc" with at
// most 50 sessions, console "info", file "warn", no log file.
ServerConfig DefaultServerConfig();

// Decodes TOML text into out, which is replaced only on success. The error is the TOML
// reader's text, or names the key that is unknown, of the wrong type or out of range.
common::Error DecodeServerConfig(std::string_view text, ServerConfig& out);

// Reads the whole file at path (files::ReadFile) and decodes it (DecodeServerConfig). A read
// error is returned as it is; out is replaced only on success.
common::Error ReadServerConfig(const std::string& path, ServerConfig& out);

// The TOML text of c. Fails only when a text is not valid UTF-8 (TOML cannot carry it).
common::Error EncodeServerConfig(const ServerConfig& c, std::string& out);

// Encodes c and writes it to path with files::WriteFileRW (permission bits 0666 less the
// umask; "ERROR OPENING: <error>" or "ERROR WRITING: <error>" on standard output on failure).
common::Error WriteServerConfig(const std::string& path, const ServerConfig& c);

}  // namespace server
