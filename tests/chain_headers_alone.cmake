# Compiles every header of chain/ alone, with copies of only chain/ and include/ at hand: the
# chain's headers stand on their own and reach nothing outside those two folders (a relative
# "../interface/..." finds nothing here). Run by CTest (chain.headers_alone):
#   cmake -DCXX=... -DSOURCE=<source tree> -DWORK=<scratch folder> -P chain_headers_alone.cmake
foreach(var CXX SOURCE WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "chain_headers_alone.cmake: -D${var}=... is missing")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(GLOB headers RELATIVE ${SOURCE}/chain ${SOURCE}/chain/*.h)
file(COPY ${SOURCE}/chain ${SOURCE}/include DESTINATION ${WORK}/tree FILES_MATCHING PATTERN "*.h")
if(NOT headers)
  message(FATAL_ERROR "no headers in ${SOURCE}/chain")
endif()
set(failed "")
foreach(h ${headers})
  get_filename_component(stem ${h} NAME_WE)
  file(WRITE ${WORK}/${stem}.cpp "#include \"${h}\"\n")
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -ffp-contract=off -I${WORK}/tree/chain
            -I${WORK}/tree/include ${WORK}/${stem}.cpp
    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0)
    message("chain/${h} does not compile alone:\n${out}${err}")
    list(APPEND failed ${h})
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "chain headers that need more than chain/ and include/: ${failed}")
endif()
list(LENGTH headers n)
message("${n} chain headers compile alone with only chain/ and include/")
