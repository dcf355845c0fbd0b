# Project-wide helpers: one static library and one test binary per package.

# Warnings are errors in our own code only; dependencies come in as system headers.
# GCC 12 reports false -Wrestrict hits inside libstdc++ string code at -O2 and above.
set(VIZA_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-restrict)

# viza_package(<name> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# Builds the sources of the current directory into the static library
# viza_<name>: every *.cpp except tests and the files of another platform.
# The *_test.cpp files become the GoogleTest binary <name>_test.
function(viza_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM sources ${tests} "")
  list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")

  set(lib viza_${name})
  add_library(${lib} STATIC ${sources})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${lib} PRIVATE ${VIZA_WARNINGS})
  target_link_libraries(${lib} PUBLIC ${PKG_DEPS})
  set_property(GLOBAL APPEND PROPERTY VIZA_LIBS ${lib})

  if(VIZA_TESTS AND tests)
    set(bin ${name}_test)
    add_executable(${bin} ${tests})
    target_compile_options(${bin} PRIVATE ${VIZA_WARNINGS})
    # Tests find their testdata/ folder through this, wherever they run from.
    target_compile_definitions(${bin} PRIVATE VIZA_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(${bin} PRIVATE ${lib} ${PKG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${bin} DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endfunction()
