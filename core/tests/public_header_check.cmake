# Compiles one public header alone, with the public include directory as the only project
# directory, and fails when it does not compile or when anything it reaches, directly or not,
# is SQLite's or HDF5's own header or an internal header under core/src.
#   cmake -DCXX=<compiler> -DINCLUDE_DIR=<core/include> -DHEADER=<vellumar/...h> -DWORK_DIR=<dir>
#         -P public_header_check.cmake
file(MAKE_DIRECTORY ${WORK_DIR})
string(MAKE_C_IDENTIFIER ${HEADER} id)
set(unit ${WORK_DIR}/${id}.cc)
set(deps_file ${WORK_DIR}/${id}.d)
file(WRITE ${unit} "#include \"${HEADER}\"\n")
file(REMOVE ${deps_file})
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -MD -MF ${deps_file} -I ${INCLUDE_DIR} ${unit}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${HEADER} does not compile on its own over the public include directory:\n${err}")
endif()
file(READ ${deps_file} deps)
foreach(forbidden "/sqlite3.h" "/hdf5.h" "/H5public.h" "/core/src/")
  string(FIND "${deps}" "${forbidden}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${HEADER} reaches ${forbidden}; its includes:\n${deps}")
  endif()
endforeach()
