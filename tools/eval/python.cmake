# SW_EVAL_PYTHON: a Python 3 interpreter that imports numpy and scipy, or
# empty. The first python3 on PATH may lack them (a version manager's shim,
# for instance) while the system one has them, so both are tried.
find_package(Python3 COMPONENTS Interpreter QUIET)
set(SW_EVAL_PYTHON "")
foreach(candidate ${Python3_EXECUTABLE} /usr/bin/python3)
  if(candidate AND EXISTS ${candidate})
    execute_process(COMMAND ${candidate} -c "import numpy, scipy.optimize"
                    RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
    if(missing EQUAL 0)
      set(SW_EVAL_PYTHON ${candidate})
      break()
    endif()
  endif()
endforeach()
