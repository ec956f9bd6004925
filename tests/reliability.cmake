# Reliability runs CI makes on every build: a few kill -9 chaos trials and a
# sample of the fault-at-every-call sweep (scripts/chaos and
# scripts/fault-sweep do the long runs). They drive the binaries of this
# build, so under the sanitizers guestkeeper runs instrumented.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME reliability_chaos
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/chaos 3 14 --jobs 1
            --no-build --build ${CMAKE_BINARY_DIR})
  add_test(NAME reliability_fault_sweep_sample
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/fault-sweep --sample 16 --seed 3
            --faults error,lock,rpc,silent --jobs 1 --no-build --build ${CMAKE_BINARY_DIR})
  set_tests_properties(reliability_chaos reliability_fault_sweep_sample PROPERTIES
    LABELS gk_reliability TIMEOUT 900)
endif()
