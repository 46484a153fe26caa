# cmake -DPROGRAM=... -DARGS="a|b" -DOUT=file [-DIN=file] [-DWORKDIR=dir] -P RunToFile.cmake
# Runs one program and writes its standard output to OUT, failing the build
# step when the program fails; with IN, that file is its standard input.
# The output's folder is made here: not every generator makes it before it
# runs a custom command (Ninja does, Unix Makefiles does not).
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
if(NOT DEFINED WORKDIR)
  set(WORKDIR "${out_dir}")
endif()
file(MAKE_DIRECTORY "${WORKDIR}")
string(REPLACE "|" ";" args "${ARGS}")
set(input_args)
if(DEFINED IN)
  set(input_args INPUT_FILE "${IN}")
endif()
execute_process(COMMAND "${PROGRAM}" ${args}
  ${input_args}
  OUTPUT_FILE "${OUT}.tmp"
  ERROR_VARIABLE err
  RESULT_VARIABLE rc
  WORKING_DIRECTORY "${WORKDIR}")
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "${PROGRAM} ${args} failed (${rc}): ${err}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
