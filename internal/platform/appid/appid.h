// The profile and every per-profile name: configuration folder and file,
// data directory, lock, pipe and start-at-log-in entry. Several profiles can
// live side by side on one PC; the empty profile is production.
//
// Thread-safety: pure functions of the environment, safe from any thread.
#pragma once

#include <string>

namespace viza::platform::appid {

// BRISKO_VIZA_PROFILE, normalised: lower case, runs of other characters
// folded to "-", at most 24 characters. Read on every call.
std::string Profile();

// "BriskoViza" or "BriskoViza-<profile>".
std::string Dir();
// "brisko-viza" or "brisko-viza-<profile>".
std::string Slug();

// The user's local application-data folder: LOCALAPPDATA when set, else
// XDG_DATA_HOME, else ~/.local/share. Empty when none can be found, which
// makes the paths built on it relative to the working directory.
std::string LocalAppData();

// BRISKO_VIZA_CONFIG_FILE when not empty, else <LocalAppData>/<Dir>/<Slug>.toml.
std::string ConfigPath();

// <LocalAppData>/<Dir>: the folder of the log, lock and database.
std::string DataDir();

}  // namespace viza::platform::appid
