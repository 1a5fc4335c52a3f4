/*
 * Checks that server configuration survives encoding to TOML and decoding back, and that refused
 * input changes nothing. Most tests change a few fields of the default record, pass it through the
 * text or a file, and compare whole records with ==, so a field lost on the way shows up. An Error
 * tests true on failure, hence ASSERT_FALSE around calls that must succeed. Tests that touch the
 * disk each use their own temporary directory and share no files.
 */
#include "server/server_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "engine/common/temp_dir.h"
#include "engine/logger/subprocess_test_util.h"

namespace server {
namespace {

// Gives an empty string when the file cannot be opened, so it suits a failure message but cannot
// tell a missing file from an empty one.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ServerConfigTest, DefaultsSurviveAWriteAndARead) {
  common::TempDir dir;
  std::string path = dir.Join("server_conf.toml");
  ServerConfig def = DefaultServerConfig();
  ASSERT_FALSE(WriteServerConfig(path, def));
  // Starts with empty values rather than the defaults, so port 1337 or "/rpc" can only have come
  // from the file.
  ServerConfig back;
  ASSERT_FALSE(ReadServerConfig(path, back)) << slurp(path);
  EXPECT_EQ(back, def);
  EXPECT_EQ(back.Bind.Address, "");
  EXPECT_EQ(back.Bind.Port, 1337);
  EXPECT_EQ(back.HTTP.JsonRpcEndpoint, "/rpc");
  EXPECT_EQ(back.WebSocket.WebSocketEndpoint, "/socketrpc");
  EXPECT_EQ(back.WebSocket.MaxWebSocketSessions, 50u);
  EXPECT_EQ(back.Logging.ConsoleLogLevel, "info");
  EXPECT_EQ(back.Logging.FileLogLevel, "warn");
  // The default lists are not set, and stay so through the file.
  EXPECT_FALSE(back.CORS.AllowOrigins.has_value());
  EXPECT_FALSE(back.CORS.AllowMethods.has_value());
  EXPECT_FALSE(back.CORS.AllowHeaders.has_value());
  EXPECT_FALSE(back.CORS.ExposeHeaders.has_value());
}

TEST(ServerConfigTest, WrittenFileHasTheTablesAndKeysInOrder) {
  ServerConfig c = DefaultServerConfig();
  // The four lists cover several items, none, and one. The empty list must be written as [],
  // because leaving it out would read back as not set.
  c.CORS.AllowOrigins = std::vector<std::string>{"x", "y"};
  c.CORS.AllowMethods = std::vector<std::string>{};
  c.CORS.AllowHeaders = std::vector<std::string>{"A"};
  c.CORS.ExposeHeaders = std::vector<std::string>{"B"};
  std::string text;
  ASSERT_FALSE(EncodeServerConfig(c, text));
  // Entries with a value also pin its spelling; those ending at the equals sign check the key
  // alone.
  const char* order[] = {"[bind]",
                         "address =",
                         "port = 1337",
                         "[TLS]",
                         "tls = false",
                         "cert_path =",
                         "key_path =",
                         "[CORS]",
                         "enable = false",
                         "allow_origins = [\"x\", \"y\"]",
                         "allow_credentials = false",
                         "allow_methods = []",
                         "allow_headers = [\"A\"]",
                         "expose_headers = [\"B\"]",
                         "max_age = 0",
                         "[HTTP]",
                         "json_rpc_endpoint = \"/rpc\"",
                         "[web_socket]",
                         "websocket_endpoint = \"/socketrpc\"",
                         "max_websocket_sessions = 50",
                         "[logging]",
                         "console_log_level = \"info\"",
                         "file_log_level = \"warn\"",
                         "log_file ="};
  size_t at = 0;
  for (const char* want : order) {
    size_t found = text.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << " after offset " << at << " in\n" << text;
    // The next search starts one past the start of this match, so offsets must rise strictly and a
    // key written too early is not found.
    at = found + 1;
  }
  // An empty list read back is set and empty; the others keep their items.
  ServerConfig back;
  ASSERT_FALSE(DecodeServerConfig(text, back));
  EXPECT_EQ(back, c);
  ASSERT_TRUE(back.CORS.AllowMethods.has_value());
  EXPECT_TRUE(back.CORS.AllowMethods->empty());
}

TEST(ServerConfigTest, TextsWithQuotesAndControlsRoundTrip) {
  ServerConfig c = DefaultServerConfig();
  // Holds quotes, a backslash, a tab, a newline, the control byte 0x01 and a two-byte UTF-8
  // character. The writer must escape what TOML forbids raw in a string.
  c.Logging.LogFile = "a \"b\" \\c\td\ne\x01 \xc3\xa9";
  // Brackets, colons and quotes inside items must not be taken for list syntax.
  c.CORS.AllowOrigins = std::vector<std::string>{"http://[::1]:80", "\"q\""};
  std::string text;
  ASSERT_FALSE(EncodeServerConfig(c, text));
  ServerConfig back;
  ASSERT_FALSE(DecodeServerConfig(text, back)) << text;
  EXPECT_EQ(back, c);
}

TEST(ServerConfigTest, TextThatIsNotUtf8CannotBeWritten) {
  ServerConfig c = DefaultServerConfig();
  // The byte 0xff never occurs in valid UTF-8.
  c.Bind.Address = "\xff";
  // A marker value: a failed encode must leave the output as it was, with no partial text.
  std::string text = "untouched";
  EXPECT_TRUE(EncodeServerConfig(c, text));
  EXPECT_EQ(text, "untouched");
}

TEST(ServerConfigTest, AbsentKeysStayEmptyRatherThanTakeDefaults) {
  // Starting from the defaults shows that decoding replaces the whole record: a merge would leave
  // "info" and "/rpc" in place.
  ServerConfig c = DefaultServerConfig();
  ASSERT_FALSE(DecodeServerConfig("[bind]\nport = 8080\n", c));
  ServerConfig want;
  want.Bind.Port = 8080;
  EXPECT_EQ(c, want);
  EXPECT_EQ(c.Logging.ConsoleLogLevel, "");
  EXPECT_EQ(c.HTTP.JsonRpcEndpoint, "");
  EXPECT_FALSE(c.CORS.AllowOrigins.has_value());

  ServerConfig empty = DefaultServerConfig();
  // Empty text is a valid TOML document, so this succeeds and clears every default.
  ASSERT_FALSE(DecodeServerConfig("", empty));
  EXPECT_EQ(empty, ServerConfig{});
}

TEST(ServerConfigTest, UpperBoundsAreAccepted) {
  ServerConfig c;
  // 65535 is the largest uint16_t. The max_age value is 2^63 - 1, the top of TOML's signed 64-bit
  // integers, although the field is unsigned. Zero sessions is accepted too.
  ASSERT_FALSE(
      DecodeServerConfig("[bind]\nport = 65535\n[CORS]\nmax_age = 9223372036854775807\n"
                         "[web_socket]\nmax_websocket_sessions = 0\n",
                         c));
  EXPECT_EQ(c.Bind.Port, 65535);
  EXPECT_EQ(c.CORS.MaxAge, 9223372036854775807ULL);
  EXPECT_EQ(c.WebSocket.MaxWebSocketSessions, 0u);
}

TEST(ServerConfigTest, RefusedFilesLeaveTheRecordAlone) {
  struct Case {
    const char* name;
    const char* text;
    // Text the error must contain: the dotted key, or the line number when the TOML itself is
    // malformed.
    const char* inError;
  };
  // Ranges must be checked before narrowing: cast to uint16_t, 65536 would become 0 and -1 would
  // become 65535. 1337.0 is refused although it is a whole number, since its TOML type is float.
  const Case cases[] = {
      {"not TOML", "[bind\nport = 1", "line 1"},
      {"extra key in bind", "[bind]\nport = 1\nfoo = 2\n", "bind.foo"},
      {"unknown table", "[bindings]\nport = 1\n", "bindings"},
      {"unknown top-level key", "port = 1\n", "port"},
      {"port above 65535", "[bind]\nport = 65536\n", "bind.port"},
      {"negative port", "[bind]\nport = -1\n", "bind.port"},
      {"port as text", "[bind]\nport = \"1337\"\n", "bind.port"},
      {"port as float", "[bind]\nport = 1337.0\n", "bind.port"},
      {"negative max_age", "[CORS]\nmax_age = -5\n", "CORS.max_age"},
      {"negative sessions", "[web_socket]\nmax_websocket_sessions = -1\n",
       "web_socket.max_websocket_sessions"},
      {"tls as text", "[TLS]\ntls = \"true\"\n", "TLS.tls"},
      {"list of numbers", "[CORS]\nallow_origins = [1, 2]\n", "CORS.allow_origins"},
      {"list as text", "[CORS]\nallow_methods = \"GET\"\n", "CORS.allow_methods"},
      {"section as value", "bind = 5\n", "bind"},
      {"section as array of tables", "[[bind]]\nport = 1\n", "bind"},
      {"level as number", "[logging]\nconsole_log_level = 3\n", "logging.console_log_level"},
      {"nested unknown table", "[bind.extra]\nx = 1\n", "bind.extra"},
      {"duplicate key", "[bind]\nport = 1\nport = 2\n", "line 3"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh record for each case, so a change made by one cannot hide in the next.
    ServerConfig c = DefaultServerConfig();
    common::Error err = DecodeServerConfig(tc.text, c);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(tc.inError), std::string::npos) << err.Message();
    EXPECT_EQ(c, DefaultServerConfig());
  }
}

TEST(ServerConfigTest, ReadOfAMissingFileFails) {
  common::TempDir dir;
  ServerConfig c = DefaultServerConfig();
  common::Error err = ReadServerConfig(dir.Join("absent.toml"), c);
  ASSERT_TRUE(err);
  // Leaves out the first word of the system's message, so its capitalisation does not matter.
  EXPECT_NE(err.Message().find("such file or directory"), std::string::npos) << err.String();
}

TEST(ServerConfigTest, WriteIntoAMissingDirectoryPrintsErrorOpening) {
  common::TempDir dir;
  // The directory "missing" is never created, so opening the file fails before anything is
  // written.
  std::string path = dir.Join("missing/server_conf.toml");
  common::Error err;
  std::string out =
      logger::testing::CaptureStdout([&] { err = WriteServerConfig(path, DefaultServerConfig()); });
  ASSERT_TRUE(err);
  // The printed line must carry the same message as the returned error, and nothing else may reach
  // standard output.
  EXPECT_EQ(out, "ERROR OPENING: " + err.Message() + "\n");
  EXPECT_NE(err.Message().find(path), std::string::npos);
}

TEST(ServerConfigTest, FileIsCreatedWithMode0666LessTheUmask) {
  common::TempDir dir;
  std::string path = dir.Join("server_conf.toml");
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test early.
  mode_t old = ::umask(0002);
  common::Error err = WriteServerConfig(path, DefaultServerConfig());
  ::umask(old);
  ASSERT_FALSE(err);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 0666 less 0002 gives 0664; the mask 0777 drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  // A second write replaces the content instead of appending to it.
  ServerConfig c = DefaultServerConfig();
  // The new text is shorter (9 against 1337), so leftover old bytes would trail it, and an
  // appended copy would define each table twice, which TOML forbids.
  c.Bind.Port = 9;
  ASSERT_FALSE(WriteServerConfig(path, c));
  ServerConfig back;
  ASSERT_FALSE(ReadServerConfig(path, back));
  EXPECT_EQ(back.Bind.Port, 9);
}

}  // namespace
}  // namespace server
