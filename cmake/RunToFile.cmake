# cmake -DPROGRAM=... -DARGS="a|b" -DOUT=file [-DIN=file] [-DWORKDIR=dir] -P RunToFile.cmake
# Runs one program and writes its standard output to OUT, failing the build
# step when the program fails; with IN, that file is its standard input.
if(NOT DEFINED WORKDIR)
  get_filename_component(WORKDIR "${OUT}" DIRECTORY)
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
