# Writes the answer mark that the helper's package ships: the identifier of
# the key built into PROGRAM, as its `version` line gives it, and a line feed,
# as DIR/.answers-signed. A program whose key gives no identifier (its version
# line ends in "key -") gets no mark: DIR is left empty. Then touches STAMP.
#   cmake -DPROGRAM=... -DDIR=... -DSTAMP=... -P answer_mark.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=VESK_HELPER_HERE ${PROGRAM} version
                OUTPUT_VARIABLE line RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT line MATCHES "^vesk-train-helper protocol [0-9]+ key ([0-9a-f]+|-)\n$")
  message(FATAL_ERROR "${PROGRAM} version: exit ${rc}, printed '${line}'")
endif()
set(id ${CMAKE_MATCH_1})
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
if(NOT id STREQUAL "-")
  file(WRITE ${DIR}/.answers-signed.tmp "${id}\n")
  file(RENAME ${DIR}/.answers-signed.tmp ${DIR}/.answers-signed)
endif()
file(TOUCH ${STAMP})
