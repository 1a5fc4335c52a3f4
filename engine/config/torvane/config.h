// The engine's configuration: a root directory made into a config::MapConfig.
//
// On first run the root directory gets a config.toml (the operator is asked for the node's
// name) and a default genesis.json; later runs ask nothing and overwrite nothing.
#pragma once

#include <memory>
#include <string>

#include "engine/config/config.h"

namespace config::torvane {

// Reads root/config.toml (writing the first-run files when missing) and completes it with the
// default of every key the engine reads. Ends the process through common::Exit when the file
// cannot be read or parsed ("Could not read config: %v") or sets "chain_id" or "version"
// ("Cannot set 'chain_id' via config.toml", "Cannot set 'version' via config.toml").
std::shared_ptr<MapConfig> GetConfig(const std::string& rootDir);

// rootDir when not empty, else $TVROOT when not empty, else $HOME + "/.torvane".
std::string getTVRoot(const std::string& rootDir);

// Creates the root directory and writes config.toml (after the prompt "Type hostname: ") and
// genesis.json, each only when missing.
void initTVRoot(const std::string& rootDir);

}  // namespace config::torvane
