# kmr.exe as Windows users expect a native tool: an application manifest
# (runs as the invoking user, declares Windows 7 to 11, long paths, UTF-8 as
# the ANSI code page) and a version resource, both from a resource script
# that CMake writes; hardened (ASLR with high entropy, DEP, stack
# protector); and reproducible: no time stamp in the image, no build path in
# the code, the build time taken from the commit (cmake/build_identity.cmake).
enable_language(RC)

string(REGEX MATCHALL "[0-9]+" parts "${KMR_VERSION}.0.0.0")
list(SUBLIST parts 0 4 parts)
list(JOIN parts "," KMR_VERSION_QUAD)
list(JOIN parts "." KMR_VERSION_QUAD_DOTS)
set(KMR_MANIFEST ${CMAKE_BINARY_DIR}/generated/kmr.exe.manifest)
configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/kmr.exe.manifest.in
  ${KMR_MANIFEST} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/kmr.rc.in
  ${CMAKE_BINARY_DIR}/generated/kmr.rc @ONLY)
target_sources(kmr PRIVATE ${CMAKE_BINARY_DIR}/generated/kmr.rc)
target_include_directories(kmr PRIVATE ${CMAKE_BINARY_DIR}/generated)
# windres's includes are not scanned: the commit comes in by name.
set_source_files_properties(${CMAKE_BINARY_DIR}/generated/kmr.rc PROPERTIES
  OBJECT_DEPENDS "${KMR_IDENTITY_H};${KMR_MANIFEST}")
add_dependencies(kmr kmr_build_identity)

# Every target of ours, the tests too, is built this way.
target_compile_options(kmr_windows_deps INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fstack-protector-strong>
  $<$<COMPILE_LANGUAGE:CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=kmr>
  $<$<COMPILE_LANGUAGE:CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=kmr-build>)
# The stack protector's library is linked statically (with -static).
target_link_options(kmr_windows_deps INTERFACE -fstack-protector-strong
  LINKER:--dynamicbase LINKER:--high-entropy-va LINKER:--nxcompat
  LINKER:--no-insert-timestamp)
