# Writes the build identity header OUT: the commit of SOURCE_DIR's work tree
# and the time it was written. Run at build time (not when CMake configures),
# so a rebuild after a new commit reports that commit. The file is rewritten
# only when the commit changes, so an ordinary rebuild recompiles nothing.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
  RESULT_VARIABLE failed)
if(failed OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "")
endif()
if(EXISTS ${OUT})
  file(STRINGS ${OUT} previous REGEX "KMR_COMMIT ")
  if(previous STREQUAL "#define KMR_COMMIT \"${commit}\"")
    return()
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%S+00:00" UTC)
file(WRITE ${OUT}.tmp "#pragma once\n// Written by cmake/build_identity.cmake.\n#define KMR_COMMIT \"${commit}\"\n#define KMR_BUILD_DATE \"${date}\"\n")
file(RENAME ${OUT}.tmp ${OUT})
