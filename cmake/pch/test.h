// What the test binaries' units include, parsed once per tree.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib.h"
