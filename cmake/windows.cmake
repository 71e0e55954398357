# What the Windows build links against, all built or found by
# scripts/install-windows-deps.sh under build/windows-deps: libcurl (static,
# Schannel), GoogleTest, and Debian's header-only nlohmann/json and fmt.
set(KMR_WINDOWS_DEPS "${CMAKE_SOURCE_DIR}/build/windows-deps" CACHE PATH
  "Where the Windows dependencies were built")
set(prefix "${KMR_WINDOWS_DEPS}/prefix")
if(NOT EXISTS "${prefix}/lib/cmake/CURL/CURLConfig.cmake")
  message(FATAL_ERROR "No libcurl for Windows in ${prefix}: run "
    "scripts/install-windows-deps.sh (make windows does)")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${prefix}")
set(CURL_DIR "${prefix}/lib/cmake/CURL")
set(GTest_DIR "${prefix}/lib/cmake/GTest")
find_package(CURL CONFIG REQUIRED)

add_library(kmr_windows_deps INTERFACE)
target_include_directories(kmr_windows_deps SYSTEM INTERFACE
  "${KMR_WINDOWS_DEPS}/include")
# fmt header-only; Windows 10 APIs; no min/max macros from windows.h.
target_compile_definitions(kmr_windows_deps INTERFACE FMT_HEADER_ONLY
  CURL_STATICLIB _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX
  WIN32_LEAN_AND_MEAN)
target_link_libraries(kmr_windows_deps INTERFACE CURL::libcurl ws2_32 crypt32
  bcrypt normaliz advapi32 shell32)
# WinHTTP: the user's system proxy settings (platform/net/http_system_win32.cpp).
target_link_libraries(kmr_windows_deps INTERFACE winhttp)
# Standard library, winpthread and curl linked in: the executable needs
# only the system's DLLs.
target_link_options(kmr_windows_deps INTERFACE -static)

# Keeps in the list `var` the test files that build for Windows: the
# *_win32_test.cpp files, and those that use neither the fake server, the
# child-process helper, nor POSIX calls.
function(kmr_portable_tests var)
  set(kept)
  foreach(file ${${var}})
    file(READ ${file} text)
    if(file MATCHES "_win32_test\\.cpp$" OR NOT text MATCHES "testing/(fake_server|process|scoped_umask|http_helpers)\\.h|<unistd\\.h>|<sys/|<csignal>|mkfifo|makeNamedPipe|_symlink|setenv|permissions\\(|umask|kill\\(|raise\\(")
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()
