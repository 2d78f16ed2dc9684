# Configures the tree afresh (SOURCE_DIR into SCRATCH) as a machine without the benchmarks'
# anchor libraries would: the configure succeeds, says in one line which benchmark it left
# out, and the other benchmarks stay.
file(REMOVE_RECURSE ${SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH} -G Ninja -DKELO_BUILD_TESTS=OFF
                        -DCMAKE_DISABLE_FIND_PACKAGE_re2=ON -DCMAKE_DISABLE_FIND_PACKAGE_phonenumber=ON
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring without the anchors failed:\n${output}")
endif()
string(FIND "${output}" "Benchmark SkimmerAnchorsBench left out: missing re2, phonenumber" said)
if(said EQUAL -1)
  message(FATAL_ERROR "no word of the benchmark left out:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${SCRATCH} --target help OUTPUT_VARIABLE targets)
if(targets MATCHES "SkimmerAnchorsBench")
  message(FATAL_ERROR "SkimmerAnchorsBench is still a target without its anchors")
endif()
if(NOT targets MATCHES "SkimmerBench")
  message(FATAL_ERROR "the benchmarks that need no anchor are gone too:\n${targets}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
