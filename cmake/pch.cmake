# Precompiled headers for the test trees (VIZA_PCH, clang only).
#
# Two headers are parsed once per tree and loaded by every C++ unit of ours:
# the standard library, fmt and nlohmann for the libraries and benchmarks,
# and those plus GoogleTest and GoogleMock for the test binaries. clang
# refuses a header built with other code-generation flags, so the trees
# compile everything position-independent and with -pthread: one flag set.
# A macro a unit defines that the header does not is harmless; none of our
# units gives the headers' own macros another value.
#
# The release tree (`make run`) compiles without them, so its units keep
# their includes honest.

function(viza_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    viza_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(viza_apply_pch)
  set(dir ${PROJECT_SOURCE_DIR}/cmake/pch)
  add_library(viza_pch_lib OBJECT ${dir}/pch_lib.cpp)
  target_precompile_headers(viza_pch_lib PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${dir}/lib.h>)
  target_link_libraries(viza_pch_lib PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  set(hosts viza_pch_lib)
  if(VIZA_TESTS)
    add_library(viza_pch_test OBJECT ${dir}/pch_test.cpp)
    target_precompile_headers(viza_pch_test PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${dir}/test.h>)
    target_link_libraries(viza_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
      GTest::gmock GTest::gtest)
    list(APPEND hosts viza_pch_test)
  endif()

  viza_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    if(t IN_LIST hosts)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY|SHARED_LIBRARY)$")
      continue()
    endif()
    get_target_property(srcdir ${t} SOURCE_DIR)
    if(srcdir MATCHES "/third_party(/|$)")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    set(cxx OFF)
    foreach(s IN LISTS sources)
      if(s MATCHES "\\.cpp$")
        set(cxx ON)
        break()
      endif()
    endforeach()
    if(NOT cxx)
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    set(test OFF)
    foreach(g GTest::gmock GTest::gtest GTest::gtest_main GTest::gmock_main)
      if(g IN_LIST libs)
        set(test ${VIZA_TESTS})
      endif()
    endforeach()
    if(test)
      target_precompile_headers(${t} REUSE_FROM viza_pch_test)
    else()
      target_precompile_headers(${t} REUSE_FROM viza_pch_lib)
    endif()
  endforeach()
endfunction()
