# Debian's hardening flags for every build that is neither a sanitizer nor a
# fuzz build. They come from dpkg-buildflags when it is installed, so that a
# distribution's own settings win; a flag of the list below whose feature
# dpkg-buildflags says nothing of is added, and without dpkg-buildflags the
# list is used as it stands. PIE is the compiler's default on Debian, and
# the program links with -z relro -z now (cmake/Packaging.cmake).
# OFF builds without them, to measure what they cost.
option(ORVANE_HARDENING "Build with Debian's hardening flags" ON)
if(NOT ORVANE_HARDENING OR NOT ORVANE_SANITIZE STREQUAL "" OR ORVANE_FUZZ)
  return()
endif()

# flag, then the text by which a distribution's flags name the same feature.
set(orvane_hardening_compile
    "-D_FORTIFY_SOURCE=2=_FORTIFY_SOURCE"
    "-fstack-protector-strong=stack-protector"
    "-fstack-clash-protection=stack-clash-protection"
    "-fcf-protection=cf-protection"
    "-Wformat=-Wformat"
    "-Werror=format-security=format-security")
set(orvane_hardening_link "-Wl,-z,relro=relro" "-Wl,-z,now=now")

set(dpkg_compile "")
set(dpkg_link "")
find_program(DPKG_BUILDFLAGS_EXECUTABLE dpkg-buildflags)
if(DPKG_BUILDFLAGS_EXECUTABLE)
  foreach(var CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND "${DPKG_BUILDFLAGS_EXECUTABLE}" --get ${var}
      OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(value "")
    endif()
    separate_arguments(value UNIX_COMMAND "${value}")
    if(var STREQUAL "LDFLAGS")
      list(APPEND dpkg_link ${value})
    else()
      list(APPEND dpkg_compile ${value})
    endif()
  endforeach()
endif()

# Fills in the flags of `wanted` ("flag=feature" entries) whose feature none
# of `have` names.
function(orvane_fill_flags out have)
  set(result ${have})
  string(JOIN " " have_text ${have})
  foreach(entry ${ARGN})
    string(FIND "${entry}" "=" eq REVERSE)
    string(SUBSTRING "${entry}" 0 ${eq} flag)
    math(EXPR after "${eq} + 1")
    string(SUBSTRING "${entry}" ${after} -1 feature)
    string(FIND "${have_text}" "${feature}" found)
    if(found EQUAL -1)
      list(APPEND result "${flag}")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

orvane_fill_flags(hardening_compile "${dpkg_compile}" ${orvane_hardening_compile})
orvane_fill_flags(hardening_link "${dpkg_link}" ${orvane_hardening_link})

# Fortified functions need the optimiser; an unoptimised build only warns.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(FILTER hardening_compile EXCLUDE REGEX "_FORTIFY_SOURCE")
endif()
# The build type sets the optimisation level: -O2 for Release and
# RelWithDebInfo, as dpkg-buildflags has it.
list(FILTER hardening_compile EXCLUDE REGEX "^-O[0-9s]?$")
add_compile_options(${hardening_compile})
add_link_options(${hardening_link})
message(STATUS "Hardening flags: ${hardening_compile}; linker: ${hardening_link}")
