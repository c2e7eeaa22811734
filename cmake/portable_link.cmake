# How the binaries of a wheel are linked so that they load on any Linux with
# glibc 2.28 or later (manylinux_2_28, checked by scripts/check_wheel.sh):
#
# - libstdc++ is linked statically into each binary that needs it (_kiv,
#   libkiv.so.1; kiv-jit calls only the library), so no GLIBCXX version newer
#   than the system's is needed, and kept local to it (--exclude-libs, and the
#   library's version script). The unwinder stays the one shared libgcc_s.so.1,
#   so an exception that crosses from the library into the module is unwound
#   by one unwinder, as GCC requires of exceptions that cross shared objects.
#   Why two copies of libstdc++ are safe here: README, "The wheel".
# - Every reference to a glibc symbol newer than 2.28 is renamed (--wrap) to a
#   shim of src/compat/ that binds the old version or falls back where the
#   running glibc lacks the function; the names come from the KIV_OLD and
#   KIV_NEW lines of those files, so the list is written once.

set(KIV_PORTABLE OFF)
if(KIV_STATIC_DEPS AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(KIV_PORTABLE ON)
endif()

if(KIV_PORTABLE)
  # kiv_glibc_2_28: the shims every binary may need; kiv_start_main: the start
  # of an executable.
  foreach(part glibc_2_28 start_main)
    add_library(kiv_${part} OBJECT ${PROJECT_SOURCE_DIR}/src/compat/${part}.cpp)
    target_compile_options(kiv_${part} PRIVATE ${KIV_WARN} -fno-exceptions)
    set_target_properties(kiv_${part} PROPERTIES CXX_VISIBILITY_PRESET hidden)
    file(STRINGS ${PROJECT_SOURCE_DIR}/src/compat/${part}.cpp lines REGEX "^KIV_(OLD|NEW)\\(")
    set(names)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^KIV_(OLD|NEW)\\(([^,)]+, *)?([A-Za-z0-9_]+)[,)].*" "\\3" name "${line}")
      list(APPEND names ${name})
    endforeach()
    list(TRANSFORM names PREPEND "-Wl,--wrap=")
    set(KIV_WRAP_${part} ${names})
  endforeach()
endif()

# kiv_portable_link(TARGET [EXECUTABLE]): the link of one binary of a wheel.
function(kiv_portable_link target)
  if(NOT KIV_PORTABLE)
    return()
  endif()
  cmake_parse_arguments(LINK "EXECUTABLE" "" "" ${ARGN})
  set(parts glibc_2_28)
  if(LINK_EXECUTABLE)
    list(APPEND parts start_main)
  endif()
  foreach(part IN LISTS parts)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:kiv_${part}>)
    target_link_options(${target} PRIVATE ${KIV_WRAP_${part}})
  endforeach()
  # The old versions of the pthread and dl functions live in these two on
  # glibc before 2.34 (and are empty stubs after).
  target_link_options(${target} PRIVATE -static-libstdc++ -Wl,--exclude-libs,ALL
    -Wl,--push-state,--no-as-needed -l:libpthread.so.0 -l:libdl.so.2 -Wl,--pop-state)
endfunction()
