# Writes OUT with the source revision as VIZA_COMMIT, at every build, and
# touches it only when the revision changed: the version line then names the
# commit that was built, not the one of the last configure.
execute_process(COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${SRC}
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit unknown)
endif()
file(WRITE ${OUT}.tmp "#define VIZA_COMMIT \"${commit}\"\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
