// The commented configuration file written on first run.
#pragma once

#include <string>

namespace viza::config {

std::string TemplateText();

}  // namespace viza::config
