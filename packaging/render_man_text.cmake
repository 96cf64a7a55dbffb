# Renders the man page IN as plain ASCII text with CRLF line ends into OUT,
# for readers without man. Run as: cmake -DGROFF=... -DIN=... -DOUT=... -P this
execute_process(
  COMMAND ${GROFF} -man -Tascii -P-cbou -rLL=78n ${IN}
  OUTPUT_VARIABLE text
  ERROR_VARIABLE warnings
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff failed on ${IN}: ${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
