// The layered configuration: built-in defaults, the commented TOML file and
// BRISKO_VIZA_ environment overrides, read through typed getters and prefixed
// views, and written back into the file line by line so comments survive.
//
// Thread-safety: every view may be read and written from any thread. All views
// of one stack share one lock for reads and one for writes, so two writes never
// interleave on the file.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace viza::config {

// A configuration value: text, integer, real, boolean, or an object for a
// section. Null when absent.
using Value = nlohmann::json;

// Set refuses a value with text that is not valid UTF-8: the file could not
// hold it. Nothing changes, in memory or in the file.
inline constexpr base::Sentinel kInvalidUTF8{"text is not valid UTF-8"};
// The writer's new text did not read back as it was meant to; the file is left
// as it was.
inline constexpr base::Sentinel kUnreadableText{"new config text does not read back"};

class Provider {
 public:
  virtual ~Provider() = default;

  // The stored value, a section's keys as an object, or null when absent.
  virtual Value Get(std::string_view key) const = 0;
  virtual bool GetBool(std::string_view key) const = 0;
  virtual double GetFloat(std::string_view key) const = 0;
  virtual int64_t GetInt(std::string_view key) const = 0;
  virtual std::string GetString(std::string_view key) const = 0;
  // A view whose keys are read under the prefix.
  virtual std::shared_ptr<Provider> Sub(std::string_view prefix) const = 0;
};

class WritableProvider : public Provider {
 public:
  virtual std::string ConfigFilePath() const = 0;
  // Drops everything but the defaults and the device id, then rewrites the file.
  virtual base::Status ResetToDefaults() = 0;
  // Sets the value in memory and rewrites the written keys in the file. A
  // value the file cannot hold (kInvalidUTF8) changes nothing; a new file
  // text that does not read back (kUnreadableText) is never written.
  virtual base::Status Set(std::string_view key, Value value) = 0;
  // Several values in one rewrite, all or none: when any is refused or the
  // file cannot be written, memory and file stay as they were.
  virtual base::Status SetAll(std::vector<std::pair<std::string, Value>> values) = 0;
};

// The 45 built-in defaults, in table order.
const std::vector<std::pair<std::string, Value>>& Defaults();
// The 42 keys every write puts into the file, in order.
const std::vector<std::string>& WrittenKeys();

class LayeredProvider : public WritableProvider {
 public:
  struct Stack;

  LayeredProvider(std::shared_ptr<Stack> stack, std::string prefix, std::string configPath);

  Value Get(std::string_view key) const override;
  bool GetBool(std::string_view key) const override;
  double GetFloat(std::string_view key) const override;
  int64_t GetInt(std::string_view key) const override;
  std::string GetString(std::string_view key) const override;
  std::shared_ptr<Provider> Sub(std::string_view prefix) const override;

  std::string ConfigFilePath() const override { return configPath_; }
  base::Status ResetToDefaults() override;
  base::Status Set(std::string_view key, Value value) override;
  base::Status SetAll(std::vector<std::pair<std::string, Value>> values) override;

 private:
  std::string FullKey(std::string_view key) const;
  base::Status WriteToFile();

  std::shared_ptr<Stack> k_;
  std::string prefix_;
  std::string configPath_;
};

// Loads defaults, the file at appid::ConfigPath() (created from the template,
// or regenerated when corrupt) and the environment. Called once per process.
base::Result<std::shared_ptr<Provider>> Load();
// As Load, with the file path given.
base::Result<std::shared_ptr<Provider>> LoadFrom(const std::string& path);

// A root view over a stack that holds the defaults only, writing to path
// (empty: memory only). For tests and tools.
std::shared_ptr<LayeredProvider> NewProvider(const std::string& path);

// Line-level helpers of the file writer, exposed for tests. FormatTOMLValue
// escapes every control character; text that is not valid UTF-8 fails with
// kInvalidUTF8.
base::Result<std::string> FormatTOMLValue(const Value& v);
std::string SetTOMLValue(const std::string& text, std::string_view section, std::string_view name,
                         const std::string& value);

}  // namespace viza::config
