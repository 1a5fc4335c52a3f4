/*
 * Turns a root directory into a filled MapConfig. GetConfig settles the root, lets initTVRoot
 * create the missing files, parses config.toml, converts each top-level entry with ToAny, refuses
 * the reserved keys and then adds the defaults. That order matters, because the refusal relies on
 * IsSet and the defaults set those same keys.
 */
#include "engine/config/torvane/config.h"

#include <toml++/toml.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "engine/common/os.h"
#include "engine/config/torvane/defaults.h"

namespace config::torvane {
namespace {

// root joined with name, cleaned as a path (no duplicate separators or "." elements).
std::string Join(const std::string& root, const std::string& name) {
  // Normalizing works on the text alone: it also folds ".." and does not consult the file system,
  // so symbolic links are not resolved. The loop below keeps a lone "/" intact.
  std::string p = (std::filesystem::path(root) / name).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

common::Time ToTime(const toml::date_time& dt) {
  namespace chr = std::chrono;
  // The date becomes a count of days since 1970, and the offset is subtracted to reach UTC. For
  // 1970-01-01T02:00:00+01:00 that is 0 days, 7200 seconds less 3600, so sec is 3600 and offset
  // stays 3600 for display.
  chr::sys_days days{chr::year{dt.date.year} / chr::month{dt.date.month} / chr::day{dt.date.day}};
  common::Time t;
  t.offset = dt.offset ? dt.offset->minutes * 60 : 0;
  // A date-time without an offset is taken as UTC.
  t.sec = days.time_since_epoch().count() * 86400 + dt.time.hour * 3600 + dt.time.minute * 60 +
          dt.time.second - t.offset;
  t.nsec = static_cast<int32_t>(dt.time.nanosecond);
  return t;
}

// Values keep the types the reader gives them: text, bool, int64_t, double, time, a list of
// text (or of any values when mixed) and nested tables as StringMap.
std::any ToAny(const toml::node& n) {
  if (const auto* s = n.as_string()) return std::string(s->get());
  if (const auto* b = n.as_boolean()) return bool(b->get());
  if (const auto* i = n.as_integer()) return int64_t(i->get());
  if (const auto* f = n.as_floating_point()) return double(f->get());
  if (const auto* dt = n.as_date_time()) return ToTime(dt->get());
  // A date alone becomes midnight UTC of that day.
  if (const auto* d = n.as_date()) return ToTime(toml::date_time{d->get()});
  // A time of day names no instant, so it is kept as text and read with GetString.
  if (const auto* tm = n.as_time()) {
    std::ostringstream os;
    os << tm->get();
    return os.str();
  }
  if (const auto* a = n.as_array()) {
    // The getters match exact types, so only a list made wholly of strings can be read with
    // GetStringSlice. A list such as [1, "a"] becomes a std::vector<std::any> holding an int64_t
    // and a std::string.
    if (a->is_homogeneous(toml::node_type::string)) {
      StringSlice out;
      for (const auto& e : *a) out.emplace_back(e.as_string()->get());
      return out;
    }
    std::vector<std::any> out;
    for (const auto& e : *a) out.push_back(ToAny(e));
    return out;
  }
  // Tables are not flattened: b = 1 under [a] is stored as a StringMap under "a", and no key "a.b"
  // exists.
  if (const auto* t = n.as_table()) {
    StringMap out;
    for (const auto& [k, v] : *t) out.emplace(std::string(k.str()), ToAny(v));
    return out;
  }
  return std::any();
}

}  // namespace

std::string getTVRoot(const std::string& rootDir) {
  if (!rootDir.empty()) return rootDir;
  if (const char* tv = std::getenv("TVROOT"); tv != nullptr && *tv != '\0') return tv;
  const char* home = std::getenv("HOME");
  // A std::string must not be built from a null pointer, so an unset HOME counts as empty and
  // gives "/.torvane".
  return std::string(home ? home : "") + "/.torvane";
}

void initTVRoot(const std::string& rootDir) {
  std::string root = getTVRoot(rootDir);
  // A failure here shows when the files are written.
  (void)common::EnsureDir(root);
  std::string configFile = Join(root, "config.toml");
  if (!common::FileExists(configFile)) {
    // With standard input closed, Prompt returns "anonymous", so an unattended first run still
    // gets its file.
    std::string moniker = config::Prompt("Type hostname: ", "anonymous");
    common::MustWriteFile(configFile, common::ToBytes(defaultConfig(moniker)));
  }
  std::string genesisFile = Join(root, "genesis.json");
  if (!common::FileExists(genesisFile)) {
    common::MustWriteFile(genesisFile, common::ToBytes(defaultGenesis));
  }
}

std::shared_ptr<MapConfig> GetConfig(const std::string& rootDir) {
  std::string root = getTVRoot(rootDir);
  // The root is never empty here, so the second getTVRoot call inside returns it unchanged and
  // both functions use the same directory.
  initTVRoot(root);
  std::string configFile = Join(root, "config.toml");
  common::Bytes text = common::MustReadFile(configFile);

  auto c = std::make_shared<MapConfig>();
  try {
    toml::table t = toml::parse(common::AsStringView(text), configFile);
    for (const auto& [k, v] : t) c->Set(std::string(k.str()), ToAny(v));
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << e.description() << " (line " << e.source().begin.line << ", column "
        << e.source().begin.column << ")";
    common::Exit("Could not read config: " + msg.str());
  }
  // Must stay ahead of the defaults: once SetDefault has stored these keys, IsSet would be true on
  // every start.
  if (c->IsSet("chain_id")) common::Exit("Cannot set 'chain_id' via config.toml");
  if (c->IsSet("version")) common::Exit("Cannot set 'version' via config.toml");

  // File defaults are plain concatenations of the root, as given.
  c->SetDefault("chain_id", std::string("torvane_testnet_5"));
  // Text defaults are wrapped in std::string because a bare literal would be stored as const
  // char*, and GetString would then end the process.
  c->SetDefault("version", std::string("0.3.0"));
  c->SetDefault("genesis_file", root + "/genesis.json");
  c->SetDefault("moniker", std::string("anonymous"));
  c->SetDefault("node_laddr", std::string("0.0.0.0:46656"));
  c->SetDefault("fast_sync", true);
  c->SetDefault("addrbook_file", root + "/addrbook.json");
  c->SetDefault("priv_validator_file", root + "/priv_validator.json");
  c->SetDefault("db_backend", std::string("leveldb"));
  c->SetDefault("db_dir", root + "/data");
  c->SetDefault("log_level", std::string("info"));
  c->SetDefault("rpc_laddr", std::string("0.0.0.0:46657"));
  return c;
}

}  // namespace config::torvane
