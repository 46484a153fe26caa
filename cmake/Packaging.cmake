# Install rules and the Debian package.
#
# `cmake --install build --prefix P` (or `make install` for /usr/local) puts
# the program, its manual page, the shell completions and the documentation
# under P; `make package` turns the same file set into a .deb under build/.
# The simulator, the tests and the benchmarks have no install rules.
include(GNUInstallDirs)

set(ORVANE_PACKAGE_MAINTAINER "Orvane Provision maintainers <maintainers@orvane-provision.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(ORVANE_DEB_REVISION "1" CACHE STRING "Debian revision of the package")

# The Debian form of the version text: "1.0.0-beta-22" becomes
# "1.0.0~beta22", so that a pre-release sorts before the release 1.0.0.
function(orvane_debian_version out text)
  if(text MATCHES "^([0-9]+(\\.[0-9]+)*)-(.+)$")
    string(REPLACE "-" "" pre "${CMAKE_MATCH_3}")
    set(version "${CMAKE_MATCH_1}~${pre}")
  else()
    set(version "${text}")
  endif()
  if(NOT version MATCHES "^[0-9][A-Za-z0-9.+~]*$")
    message(FATAL_ERROR "The version text '${text}' has no Debian form (got '${version}')")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()
orvane_debian_version(ORVANE_DEB_VERSION "${ORVANE_VERSION}")
set(ORVANE_DEB_FULL_VERSION "${ORVANE_DEB_VERSION}-${ORVANE_DEB_REVISION}")

# The newest changelog entry must be the one for this version.
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/changelog" changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^orvane-provision \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/changelog: the first line is not a changelog entry: ${changelog_head}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL ORVANE_DEB_FULL_VERSION)
  message(FATAL_ERROR "packaging/changelog: the newest entry is for ${CMAKE_MATCH_1}, but this build is "
                      "${ORVANE_DEB_FULL_VERSION}; add an entry for it")
endif()

set(gen "${PROJECT_BINARY_DIR}/generated")
# The program writes logs/ into its working directory on every start.
set(gen_work "${gen}/run")
set(run_to_file "${PROJECT_SOURCE_DIR}/cmake/RunToFile.cmake")

# Shell completions and the example inventory, made by the built program so
# that they follow its command tree and template.
set(generated_files)
foreach(item "bash;completions/orvane-provision" "zsh;completions/_orvane-provision"
             "fish;completions/orvane-provision.fish")
  list(GET item 0 shell)
  list(GET item 1 rel)
  add_custom_command(OUTPUT "${gen}/${rel}"
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:orvane-provision> "-DARGS=completion|${shell}"
            -DOUT=${gen}/${rel} -DWORKDIR=${gen_work} -P ${run_to_file}
    DEPENDS orvane-provision ${run_to_file}
    COMMENT "Generating the ${shell} completion script"
    VERBATIM)
  list(APPEND generated_files "${gen}/${rel}")
endforeach()

add_custom_command(OUTPUT "${gen}/example-inventory.yml"
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:orvane-provision>
          "-DARGS=init-config|-o|${gen}/example-inventory.yml"
          -DOUT=${gen_work}/init-config.out -DWORKDIR=${gen_work} -P ${run_to_file}
  DEPENDS orvane-provision ${run_to_file}
  COMMENT "Generating the example inventory"
  VERBATIM)
list(APPEND generated_files "${gen}/example-inventory.yml")

# The manual page: scdoc source, with the version filled in, to roff, then gzip.
find_program(SCDOC_EXECUTABLE scdoc REQUIRED)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
# The source names no version, so that it renders as it stands; the build
# puts the version into the page's footer.
set(man_source "${PROJECT_SOURCE_DIR}/docs/orvane-provision.1.scd")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${man_source}")
file(READ "${man_source}" man_text)
string(REPLACE "\"orvane-provision\" \"User Commands\"" "\"orvane-provision ${ORVANE_VERSION}\" \"User Commands\""
       man_text "${man_text}")
file(CONFIGURE OUTPUT "${gen}/orvane-provision.1.scd" CONTENT "${man_text}" @ONLY)
add_custom_command(OUTPUT "${gen}/orvane-provision.1"
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=${SCDOC_EXECUTABLE} -DIN=${gen}/orvane-provision.1.scd
          -DOUT=${gen}/orvane-provision.1 -P ${run_to_file}
  DEPENDS "${gen}/orvane-provision.1.scd" ${run_to_file}
  COMMENT "Building the manual page with scdoc"
  VERBATIM)
add_custom_command(OUTPUT "${gen}/orvane-provision.1.gz"
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=${GZIP_EXECUTABLE} "-DARGS=-9|-n|-c|${gen}/orvane-provision.1"
          -DOUT=${gen}/orvane-provision.1.gz -P ${run_to_file}
  DEPENDS "${gen}/orvane-provision.1" ${run_to_file}
  VERBATIM)
add_custom_command(OUTPUT "${gen}/changelog.Debian.gz"
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=${GZIP_EXECUTABLE}
          "-DARGS=-9|-n|-c|${PROJECT_SOURCE_DIR}/packaging/changelog"
          -DOUT=${gen}/changelog.Debian.gz -P ${run_to_file}
  DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog" ${run_to_file}
  VERBATIM)
list(APPEND generated_files "${gen}/orvane-provision.1" "${gen}/orvane-provision.1.gz" "${gen}/changelog.Debian.gz")

# Everything the install rules below take from the build tree: the program
# (through the commands above) and the generated files. Sanitizer and fuzzer
# builds don't make them by default (packages come from the plain build, and
# an instrumented program may end with a sanitizer's report); the manual page,
# which the tests read, is made in every build.
if(ORVANE_SANITIZE STREQUAL "" AND NOT ORVANE_FUZZ)
  set(install_files_all ALL)
else()
  set(install_files_all)
endif()
add_custom_target(install-files ${install_files_all} DEPENDS orvane-provision ${generated_files})
add_custom_target(man ALL DEPENDS "${gen}/orvane-provision.1")

# A read-only global offset table: relocations resolved at start-up.
target_link_options(orvane-provision PRIVATE LINKER:-z,relro LINKER:-z,now)

install(TARGETS orvane-provision RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${gen}/orvane-provision.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${gen}/completions/orvane-provision" DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES "${gen}/completions/_orvane-provision" DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES "${gen}/completions/orvane-provision.fish" DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES README.md docs/USER-GUIDE.md docs/results-schema.md "${gen}/example-inventory.yml" packaging/copyright
              "${gen}/changelog.Debian.gz"
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-provision)
set(CPACK_PACKAGE_VERSION "${ORVANE_DEB_VERSION}")
set(CPACK_PACKAGE_CONTACT "${ORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "collect GPU identifiers and apply licence keys across a fleet")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "orvane-provision works on a fleet of hosts that run the Kelmora service.
It collects the identifiers (serial number or UUID) of the GPUs in each host
into a CSV file, and it applies licence keys from a CSV licence list to the
service on each host. It reaches each host over SSH, to get a host token
through sudo, and over the service's HTTPS API. Hosts are described in one
YAML inventory file with address ranges and per-host overrides; every run
saves a report of what happened on every host.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${ORVANE_DEB_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${ORVANE_DEB_REVISION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stripped program; its debug symbols go to orvane-provision-dbgsym (.ddeb).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/StripComment.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/FixDbgsym.cmake")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}")
include(CPack)
