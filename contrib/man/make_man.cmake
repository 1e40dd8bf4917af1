# Builds kmctl.1 from the program's own help: help2man turns `kmctl --help`
# and `kmctl --version` into the page, and each command's `--help` becomes
# the COMMANDS section, so the page cannot drift from the options.
# Inputs: KMCTL (the binary), STATIC (hand-written sections), OUT (the page).
execute_process(COMMAND ${KMCTL} --help OUTPUT_VARIABLE top RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kmctl --help failed")
endif()
# The command names are the indented first words after "Subcommands:".
string(REGEX REPLACE ".*Subcommands:\n" "" listing "${top}")
string(REGEX MATCHALL "\n  [a-z-]+" names "\n${listing}")
set(section "[COMMANDS]\n")
foreach(name ${names})
  string(STRIP "${name}" name)
  execute_process(COMMAND ${KMCTL} ${name} --help OUTPUT_VARIABLE help)
  string(REPLACE "\\" "\\\\" help "${help}")
  string(REGEX REPLACE "\n-" "\n\\\\-" help "${help}")
  string(APPEND section ".SS ${name}\n.nf\n${help}.fi\n")
endforeach()
get_filename_component(dir ${OUT} DIRECTORY)
file(WRITE ${dir}/kmctl-commands.h2m "${section}")
execute_process(
  COMMAND help2man --no-info --section=1 --name "keys in the keymaster TA from the command line"
          --include ${STATIC} --include ${dir}/kmctl-commands.h2m --output ${OUT} ${KMCTL}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed")
endif()
