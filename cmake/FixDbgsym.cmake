# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS).
# CPack 3.25 writes the md5sums of the -dbgsym package with the absolute
# paths of its staging directory, and gives that package no documentation
# directory. Rebuild it with md5sums relative to the package root and with
# usr/share/doc/<name>-dbgsym as a link to the main package's directory,
# which carries the copyright and changelog (the dbgsym package depends on
# the main package at the same version). Its debug sections are compressed
# (zlib) and its .debug files made non-executable, as dh_strip does.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.ddeb$")
    continue()
  endif()
  set(root "${package}.d")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${root}" COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false "${root}/usr/lib/debug/*.debug")
  foreach(f IN LISTS debug_files)
    execute_process(COMMAND objcopy --compress-debug-sections=zlib "${f}" COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/usr/*")
  list(SORT files)
  set(md5sums "")
  foreach(f IN LISTS files)
    if(IS_SYMLINK "${root}/${f}")
      continue()
    endif()
    file(MD5 "${root}/${f}" sum)
    string(APPEND md5sums "${sum}  ${f}\n")
  endforeach()
  file(WRITE "${root}/DEBIAN/md5sums" "${md5sums}")

  file(MAKE_DIRECTORY "${root}/usr/share/doc")
  file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${root}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym" SYMBOLIC)

  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -z3 -b "${root}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${root}")
endforeach()
