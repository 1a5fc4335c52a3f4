/*
 * Keeps configuration values by key in a map and passes the applied store to the modules that
 * asked for it. A typed getter goes through one template that checks the stored type. The hooks
 * and the current configuration share one registry under one mutex, so a hook gets the store
 * whether it registers before or after ApplyConfig. Prompt stands apart from both and reads the
 * operator's answer from standard input.
 */
#include "engine/config/config.h"

#include <cstdio>
#include <iostream>
#include <mutex>

#include "engine/common/error.h"
#include "engine/common/os.h"

namespace config {

std::any MapConfig::Get(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? std::any() : it->second;
}

template <class T>
T MapConfig::get(const std::string& key, const char* type_name) const {
  // An entry holding an empty std::any reads like a missing key, though IsSet reports it as
  // present. The pointer form of any_cast gives null on a mismatch instead of throwing, and it
  // matches exact types: a plain int stored under a key fails GetInt, which wants int64_t.
  auto it = m_.find(key);
  if (it == m_.end() || !it->second.has_value()) return T{};
  if (const T* v = std::any_cast<T>(&it->second)) return *v;
  common::Exit(common::Fmt("Config value of key \"%s\" is not a %s", key.c_str(), type_name));
}

bool MapConfig::GetBool(const std::string& key) const { return get<bool>(key, "bool"); }
double MapConfig::GetFloat64(const std::string& key) const { return get<double>(key, "float64"); }
int64_t MapConfig::GetInt(const std::string& key) const { return get<int64_t>(key, "int"); }
std::string MapConfig::GetString(const std::string& key) const {
  return get<std::string>(key, "string");
}
StringMap MapConfig::GetStringMap(const std::string& key) const {
  return get<StringMap>(key, "map[string]interface {}");
}
StringMapString MapConfig::GetStringMapString(const std::string& key) const {
  return get<StringMapString>(key, "map[string]string");
}
StringSlice MapConfig::GetStringSlice(const std::string& key) const {
  return get<StringSlice>(key, "[]string");
}
common::Time MapConfig::GetTime(const std::string& key) const {
  return get<common::Time>(key, "time.Time");
}
bool MapConfig::IsSet(const std::string& key) const { return m_.count(key) != 0; }
void MapConfig::Set(const std::string& key, std::any value) { m_[key] = std::move(value); }
void MapConfig::SetDefault(const std::string& key, std::any value) {
  // try_emplace leaves an existing value alone, so a value given through Set wins whichever of the
  // two calls comes first.
  m_.try_emplace(key, std::move(value));
}

namespace {
struct Registry {
  std::mutex mtx;
  std::vector<Configurable> confs;
  ConfigPtr globalConfig;
};
Registry& registry() {
  // Built on first use, so a hook registered during another file's static initialization finds it
  // ready.
  static Registry r;
  return r;
}

// The warning of a failed prompt read; the logger is a later module, so config reaches it
// through this replaceable sink (set by the logger module's init).
std::function<void(const std::string&, const std::string&)>& promptWarn() {
  static std::function<void(const std::string&, const std::string&)> f =
      [](const std::string& msg, const std::string& err) {
        std::fprintf(stdout, "WARN %s err=%s\n", msg.c_str(), err.c_str());
      };
  return f;
}
}  // namespace

void OnConfig(Configurable hook) {
  auto& r = registry();
  std::scoped_lock lock(r.mtx);
  r.confs.push_back(hook);
  if (r.globalConfig) hook(r.globalConfig);
}

void ApplyConfig(const ConfigPtr& c) {
  auto& r = registry();
  std::vector<Configurable> hooks;
  {
    std::scoped_lock lock(r.mtx);
    r.globalConfig = c;
    // Storing the configuration and copying the hooks under one lock means a hook registered
    // meanwhile is either in the copy or sees globalConfig. The copy runs unlocked, so these hooks
    // may themselves call OnConfig or GlobalConfig without deadlock.
    hooks = r.confs;
  }
  for (auto& h : hooks) h(c);
}

ConfigPtr GlobalConfig() {
  auto& r = registry();
  std::scoped_lock lock(r.mtx);
  return r.globalConfig;
}

void SetPromptWarner(std::function<void(const std::string&, const std::string&)> f) {
  promptWarn() = std::move(f);
}

std::string Prompt(const std::string& prompt, const std::string& defaultValue) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  // The prompt need not end in a line feed, so buffered output might otherwise stay unseen while
  // the read waits.
  std::fflush(stdout);
  std::string line;
  bool got_newline = false;
  for (;;) {
    int c = std::fgetc(stdin);
    if (c == EOF) break;
    if (c == '\n') {
      got_newline = true;
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  // Text cut off by end of input is dropped: "noline" without a line feed gives the default.
  if (!got_newline) {
    promptWarn()("Error reading stdin", std::ferror(stdin) ? "read error" : "EOF");
    return defaultValue;
  }
  const char* ws = " \t\r\n\v\f";
  size_t b = line.find_first_not_of(ws);
  if (b == std::string::npos) return defaultValue;
  size_t e = line.find_last_not_of(ws);
  // For "  mynode " b is 2 and e is 7, so six characters remain.
  return line.substr(b, e - b + 1);
}

namespace internal {
void ResetForTest() {
  auto& r = registry();
  std::scoped_lock lock(r.mtx);
  r.confs.clear();
  r.globalConfig.reset();
}
}  // namespace internal

}  // namespace config
