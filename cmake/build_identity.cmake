# Writes the build identity header OUT: the commit of SOURCE_DIR's work tree
# and the build time. Run at build time (not when CMake configures), so a
# rebuild after a new commit reports that commit. The file is rewritten
# only when the commit changes, so an ordinary rebuild recompiles nothing.
# The build time is SOURCE_DATE_EPOCH when the environment sets it, else
# the commit's own time, so that two builds of one commit are identical;
# only a tree outside version control gets the time of the build.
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
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND commit)
  execute_process(COMMAND git log -1 --format=%ct ${commit}
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE epoch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed AND epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  endif()
endif()
# string(TIMESTAMP) takes SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%S+00:00" UTC)
if(commit)
  set(comment "commit ${commit}")
else()
  set(comment "commit unknown")
endif()
file(WRITE ${OUT}.tmp "#pragma once\n// Written by cmake/build_identity.cmake.\n#define KMR_COMMIT \"${commit}\"\n#define KMR_BUILD_DATE \"${date}\"\n#define KMR_COMMIT_COMMENT \"${comment}\"\n")
file(RENAME ${OUT}.tmp ${OUT})
