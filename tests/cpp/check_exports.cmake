# Checks the dynamic symbol table of LIBRARY: it defines exactly rblock_ and
# rstrup_, and leaves the BLAS routines and intpr_ to the process.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^ \n]+\n" lines "${defined}")
set(names)
foreach(line ${lines})
  string(STRIP "${line}" name)
  list(APPEND names ${name})
endforeach()
list(SORT names)
if(NOT names STREQUAL "rblock_;rstrup_")
  message(FATAL_ERROR "defined dynamic symbols: ${names}")
endif()

execute_process(COMMAND nm -D --undefined-only ${LIBRARY}
  OUTPUT_VARIABLE undefined)
foreach(needed dcopy_ dnrm2_ dscal_ ddot_ daxpy_ dgemv_ dger_ intpr_)
  if(NOT undefined MATCHES " ${needed}\n")
    message(FATAL_ERROR "${needed} is not left to the process")
  endif()
endforeach()
message(STATUS "exports: ${names}")
