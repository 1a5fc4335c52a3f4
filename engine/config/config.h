// The engine's configuration store and the registry through which modules receive it.
//
// Modules register a hook (config::OnConfig) from their init function; start-up loads the
// configuration, sets "version" and calls config::ApplyConfig once, which hands the shared
// store to every hook in registration order. The store is written during start-up and read
// from many threads afterwards, so it has no lock.
//
// Values are std::any. Typed getters want exactly their type (no conversions): a missing key
// gives the zero value of the type; a value of another type ends the process with a message
// naming the key (a configuration file with a wrong type is a start-up error).
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/time.h"

namespace config {

using StringMap = std::map<std::string, std::any>;
using StringMapString = std::map<std::string, std::string>;
using StringSlice = std::vector<std::string>;

class Config {
 public:
  virtual ~Config() = default;
  // The stored value, or an empty std::any when the key is absent.
  virtual std::any Get(const std::string& key) const = 0;
  virtual bool GetBool(const std::string& key) const = 0;
  virtual double GetFloat64(const std::string& key) const = 0;
  virtual int64_t GetInt(const std::string& key) const = 0;
  virtual std::string GetString(const std::string& key) const = 0;
  virtual StringMap GetStringMap(const std::string& key) const = 0;
  virtual StringMapString GetStringMapString(const std::string& key) const = 0;
  virtual StringSlice GetStringSlice(const std::string& key) const = 0;
  virtual common::Time GetTime(const std::string& key) const = 0;
  virtual bool IsSet(const std::string& key) const = 0;
  virtual void Set(const std::string& key, std::any value) = 0;
};

class MapConfig final : public Config {
 public:
  std::any Get(const std::string& key) const override;
  bool GetBool(const std::string& key) const override;
  double GetFloat64(const std::string& key) const override;
  int64_t GetInt(const std::string& key) const override;
  std::string GetString(const std::string& key) const override;
  StringMap GetStringMap(const std::string& key) const override;
  StringMapString GetStringMapString(const std::string& key) const override;
  StringSlice GetStringSlice(const std::string& key) const override;
  common::Time GetTime(const std::string& key) const override;
  bool IsSet(const std::string& key) const override;
  void Set(const std::string& key, std::any value) override;
  // Stores only when the key is absent.
  void SetDefault(const std::string& key, std::any value);

 private:
  template <class T>
  T get(const std::string& key, const char* type_name) const;
  std::map<std::string, std::any> m_;
};

using ConfigPtr = std::shared_ptr<Config>;
using Configurable = std::function<void(const ConfigPtr&)>;

// Registers a hook; when a configuration was applied already, calls it at once (still holding
// the registry lock, so such a hook must not register hooks or apply configurations).
void OnConfig(Configurable hook);
// Stores c and calls every hook registered so far, in registration order, on this thread.
void ApplyConfig(const ConfigPtr& c);
// The applied configuration, or null before ApplyConfig.
ConfigPtr GlobalConfig();

// Writes prompt to standard output, reads one line from standard input and returns it
// trimmed; returns defaultValue for an empty line or when the read fails (logged as a warning).
std::string Prompt(const std::string& prompt, const std::string& defaultValue);

// Where Prompt reports a failed read ("Error reading stdin" with the "err" value); the logger
// module points it at the config module's logger during start-up.
void SetPromptWarner(std::function<void(const std::string& msg, const std::string& err)> f);

namespace internal {
// Forgets every hook and the applied configuration (tests only).
void ResetForTest();
}  // namespace internal

}  // namespace config
