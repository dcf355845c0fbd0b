/*
 * Checks binding against the real math library and an absent one, covering the success,
 * missing-symbol and failed-load paths through Status.
 */
#include "internal/platform/dynlib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "internal/base/matchers.h"

namespace viza::platform::dynlib_test {
namespace {

using base::testing::IsOk;
using ::testing::HasSubstr;

TEST(DynamicLibraryTest, BindsWhatItFindsAndNamesWhatItDoesNot) {
  DynamicLibrary libm("libm.so.6");
  double (*cosine)(double) = nullptr;
  libm.Bind(cosine, "cos");
  ASSERT_THAT(libm.Status(), IsOk());
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);

  // One missing symbol turns Status into an error, even though cos was bound before it.
  int (*missing)() = nullptr;
  libm.Bind(missing, "no_such_function_here");
  EXPECT_EQ(missing, nullptr);
  ASSERT_FALSE(libm.Status().ok());
  EXPECT_THAT(libm.Status().error().Message(),
              HasSubstr("load libm.so.6: no symbol no_such_function_here"));

  // With no handle, Bind gives null and the load error stays the one reported.
  DynamicLibrary absent("libviza-absent.so.9");
  int (*fn)() = nullptr;
  absent.Bind(fn, "anything");
  EXPECT_EQ(fn, nullptr);
  ASSERT_FALSE(absent.Status().ok());
  EXPECT_THAT(absent.Status().error().Message(), HasSubstr("load libviza-absent.so.9: "));
}

}  // namespace
}  // namespace viza::platform::dynlib_test
