# Project-wide helpers: one static library and one test binary per package.

# Warnings are errors in our own code only; dependencies come in as system headers.
# The release build is GCC's, the test trees clang's: both gate.
set(VIZA_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false -Wrestrict hits inside libstdc++ string code at -O2 and above,
  # and at -O3 false -Wmaybe-uninitialized ones in std::variant's copy of a Result.
  list(APPEND VIZA_WARNINGS -Wno-restrict -Wno-maybe-uninitialized)
endif()

# The sanitizer trees link one shared library a package: a test binary then
# holds only its own tests and the packages are on disk once, not once in
# every binary (each one was a third of a gigabyte with ASan at -g1), and a
# change to a leaf package relinks one small library. The release tree stays
# static. A library that links GoogleTest stays static in every tree, so
# gtest's one registry is never copied into two shared objects.
if(VIZA_SANITIZE OR VIZA_TSAN)
  set(VIZA_LIB_TYPE SHARED)
  # What links a shared library finds its symbols when it loads, so it need
  # not be linked again when only the library's own code changed (a changed
  # header recompiles, and so relinks, whatever includes it).
  set(CMAKE_LINK_DEPENDS_NO_SHARED ON)
else()
  set(VIZA_LIB_TYPE STATIC)
endif()

# viza_add_library(<target> <sources...>)
#
# add_library with the tree's library type. A shared library gets no
# <target>_EXPORTS definition (nothing reads it), so its units compile with
# the same command line as in a static tree and share its ccache entries.
function(viza_add_library target)
  set(type ${VIZA_LIB_TYPE})
  add_library(${target} ${type} ${ARGN})
  if(type STREQUAL "SHARED")
    set_target_properties(${target} PROPERTIES DEFINE_SYMBOL "")
    if(VIZA_PCH)
      # Every unit is already compiled with -fPIC there; a second one would
      # only change the command line.
      set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    endif()
  endif()
endfunction()

# viza_platform_sources(<var>)
#
# Drops from the list <var> the files of other platforms: *_posix.cpp builds
# everywhere but Windows, *_linux.cpp only on Linux, *_windows.cpp only on
# Windows.
function(viza_platform_sources var)
  set(files ${${var}})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_(posix|linux)\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_windows\\.cpp$")
    if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
      list(FILTER files EXCLUDE REGEX "_linux\\.cpp$")
    endif()
  endif()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# Files that compile alone in the unity batches: their file-local helpers
# share a name with a neighbour's (paths from the project's root; a folder,
# ending in "/", for each of its files but the tests).
set(VIZA_UNITY_ALONE
  internal/base/image/image_stb.cpp
  internal/base/net/http_server.cpp
  internal/modules/checkout/pos_pay.cpp
  internal/modules/checkout/voids/wire.cpp
  internal/modules/print/activity_submit.cpp
  internal/modules/print/printer.cpp
  internal/modules/print/receipt_jobs.cpp
  internal/modules/stripeterminal/service.cpp
  internal/testing/fakecloud/catalog.cpp
  internal/testing/fakecloud/duties.cpp
  internal/testing/fakecloud/pospay.cpp
  internal/ui/panels/auth/login_screen.cpp
  internal/ui/panels/checkout/checkout_panel.cpp
  internal/ui/panels/checkout/print_attention.cpp
  internal/ui/panels/checkout/product_configurator.cpp
  internal/ui/panels/incoming_orders/incoming_orders.cpp
  internal/ui/panels/incoming_orders/order_card.cpp
  internal/ui/panels/incoming_orders/scheduled_text.cpp
  internal/ui/panels/incoming_orders/scheduled_view.cpp
  internal/ui/panels/print/
  internal/ui/sidebar.cpp
  internal/ui/splash_screen.cpp
)

# viza_unity(<target>)
#
# Compiles a target's sources in batches of eight when VIZA_UNITY is on (the
# test trees): the headers they share are parsed, and their inline code
# generated, once a batch rather than once a file, which is most of a unit's
# cost. The batch files include their members by paths relative to the
# project (CMake's own batches name them absolutely), so another clone of the
# tree compiles the same text and finds its objects in the shared ccache. A
# file with compile settings of its own, or listed in VIZA_UNITY_ALONE,
# compiles alone. The release tree compiles every file alone, so includes
# stay honest there.
function(viza_unity target)
  if(NOT VIZA_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(batches "")
  set(others "")
  set(content "")
  set(n 0)
  set(k 0)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      list(APPEND others ${src})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    get_source_file_property(defs ${src} TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
    get_source_file_property(opts ${src} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
    cmake_path(GET rel PARENT_PATH folder)
    set(alone OFF)
    if(rel IN_LIST VIZA_UNITY_ALONE OR defs OR opts)
      set(alone ON)
    elseif("${folder}/" IN_LIST VIZA_UNITY_ALONE AND NOT rel MATCHES "_test\\.cpp$")
      # A test file's cases sit in a namespace of the file's own.
      set(alone ON)
    endif()
    if(alone)
      list(APPEND others ${src})
      continue()
    endif()
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR n "${n} + 1")
    if(n EQUAL 8)
      set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/batch_${k}.cpp)
      file(CONFIGURE OUTPUT ${out} CONTENT "${content}" @ONLY)
      list(APPEND batches ${out})
      set(content "")
      set(n 0)
      math(EXPR k "${k} + 1")
    endif()
  endforeach()
  if(n GREATER 0)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/batch_${k}.cpp)
    file(CONFIGURE OUTPUT ${out} CONTENT "${content}" @ONLY)
    list(APPEND batches ${out})
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${batches} ${others})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# viza_package(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>]
#              [TEST_DEPS <targets...>] [SOURCES <files...>] [EXCLUDE <files...>])
#
# Builds the static library viza_<name>. DEPS are what its headers expose
# (consumers get them too); PRIVATE_DEPS are used by its .cpp files only.
# Its sources are every *.cpp of the current directory except tests and the
# files of another platform, less EXCLUDE; or, when SOURCES is given, exactly
# those (still filtered by platform), for a directory that holds more than one
# library. The *_test.cpp files become the GoogleTest binary <name>_test
# (not for a SOURCES library: the directory's glob package owns its tests).
function(viza_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;SOURCES;EXCLUDE;EXCLUDE_TESTS" ${ARGN})
  set(tests "")
  if(PKG_SOURCES)
    set(sources ${PKG_SOURCES})
    list(TRANSFORM sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    list(REMOVE_ITEM sources ${tests} "")
  endif()
  if(PKG_EXCLUDE)
    list(TRANSFORM PKG_EXCLUDE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    list(REMOVE_ITEM sources ${PKG_EXCLUDE})
  endif()
  # Tests that need a binary of their own (another Qt platform, a server).
  if(PKG_EXCLUDE_TESTS)
    list(TRANSFORM PKG_EXCLUDE_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    list(REMOVE_ITEM tests ${PKG_EXCLUDE_TESTS})
  endif()
  viza_platform_sources(sources)
  viza_platform_sources(tests)

  set(lib viza_${name})
  if("${PKG_DEPS};${PKG_PRIVATE_DEPS}" MATCHES "GTest::")
    add_library(${lib} STATIC ${sources})
  else()
    viza_add_library(${lib} ${sources})
  endif()
  viza_unity(${lib})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${lib} PRIVATE ${VIZA_WARNINGS})
  target_link_libraries(${lib} PUBLIC ${PKG_DEPS} PRIVATE ${PKG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY VIZA_LIBS ${lib})

  if(VIZA_TESTS AND tests)
    set(bin ${name}_test)
    add_executable(${bin} ${tests})
    viza_unity(${bin})
    target_compile_options(${bin} PRIVATE ${VIZA_WARNINGS})
    # The tests see what the library's own sources see.
    target_link_libraries(${bin} PRIVATE ${lib} ${PKG_PRIVATE_DEPS} ${PKG_TEST_DEPS}
      fmt::fmt GTest::gmock GTest::gtest_main)
    viza_discover_tests(${bin} DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endfunction()
