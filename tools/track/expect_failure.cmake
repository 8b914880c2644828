# Runs TOOL with the comma-separated ARGS and fails unless it exits non-zero
# and its standard error contains EXPECT.
string(REPLACE "," ";" args "${ARGS}")
execute_process(COMMAND ${TOOL} ${args} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "exit status 0 for: ${args}\n${out}${err}")
endif()
string(FIND "${err}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "status ${status}, but no '${EXPECT}' in the message:\n${err}")
endif()
message(STATUS "status ${status}: ${err}")
