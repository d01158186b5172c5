# cmake -DIN=libcorvena_core.a -DOUT=copy.a -DAR=ar -P strip_list.cmake
# A copy of the core library's archive without its certificate list.
file(COPY_FILE "${IN}" "${OUT}")
execute_process(COMMAND "${AR}" t "${OUT}" OUTPUT_VARIABLE members
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list ${OUT}")
endif()
string(REGEX MATCHALL "cacert_list\\.[a-z+]+\\.o" found "${members}")
if(NOT found)
  message(FATAL_ERROR "no certificate list in ${IN}")
endif()
execute_process(COMMAND "${AR}" d "${OUT}" ${found} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot remove the list from ${OUT}")
endif()
