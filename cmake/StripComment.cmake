# Run by CPack on its staging directory before it makes the packages
# (CPACK_PRE_BUILD_SCRIPTS): drop the .comment section (the compiler's
# version strings) from the program, which the later strip keeps.
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND objcopy --remove-section=.comment "${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
