# What a Qt program run by the build or a test gets: no display, and a runtime folder in the
# build tree (without one Qt makes /tmp/runtime-<user> and leaves it there).
set(VORDA_QT_RUN_ENV QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=${CMAKE_BINARY_DIR}/qt-runtime)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/qt-runtime)
file(CHMOD ${CMAKE_BINARY_DIR}/qt-runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE
     OWNER_EXECUTE)

# vorda_add_test(NAME SOURCES a.cpp ... LIBS x y ... [LABELS l ...] [ENV K=V ...]
#                [LAUNCHER cmd ...] [GUI] [TIMEOUT s])
# Builds a GoogleTest binary and registers it with CTest as one test.
# GUI tests get VORDA_QT_RUN_ENV; LAUNCHER wraps the run (for example a
# private D-Bus session or a virtual display).
function(vorda_add_test name)
  cmake_parse_arguments(T "GUI;NO_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV;LAUNCHER" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  add_test(NAME ${name} COMMAND ${T_LAUNCHER} $<TARGET_FILE:${name}>)
  set(env ${T_ENV})
  if(T_GUI)
    list(APPEND env ${VORDA_QT_RUN_ENV})
  endif()
  if(env)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# vorda_add_bench(NAME SOURCES ... LIBS ...): a Google Benchmark program under bench/, with
# vorda_bench_support (bench/support) linked.
function(vorda_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} vorda_bench_support benchmark::benchmark)
  # All bench programs land in one folder and build with the target vorda_benches
  # (see bench/run.sh).
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench/bin)
  set_property(GLOBAL APPEND PROPERTY VORDA_BENCHES ${name})
endfunction()
