# Builds one layer check target (BUILD_DIR, TARGET) and judges the outcome: EXPECT=PASS must
# build; EXPECT=FAIL must fail because the compiler found none of HEADERS ("|" between
# them), not for any other reason (a broken build would otherwise pass every FAIL check).
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(EXPECT STREQUAL "PASS")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TARGET} should build but did not:\n${output}")
  endif()
  return()
endif()
if(result EQUAL 0)
  message(FATAL_ERROR "${TARGET} built, but its include crosses the layering: ${HEADERS}")
endif()
string(REPLACE "|" ";" headers "${HEADERS}")
foreach(name ${headers})
  string(FIND "${output}" "${name}: No such file or directory" gcc_missing)
  string(FIND "${output}" "'${name}' file not found" clang_missing)
  if(gcc_missing EQUAL -1 AND clang_missing EQUAL -1)
    message(FATAL_ERROR "${TARGET} failed, but not for want of ${name}:\n${output}")
  endif()
endforeach()
