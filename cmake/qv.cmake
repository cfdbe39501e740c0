# Package declarations.
#
# qv_library(NAME <pkg> LAYER <n> SRCS ... [DEPS ...] [ALLOW_UPWARD])
#   Declares the static library qv_<pkg> with the alias qv::<pkg>. Every qv:: dependency must be
#   declared before it and sit at the same or a lower layer, so that a lower subsystem never links
#   a higher one (and cycles cannot form). ALLOW_UPWARD lifts the layer check for the one
#   deliberate upward reference. The layer must be the one the package's top-level folder under
#   src/ stands for (QV_LAYER_FOLDERS, lowest first).
# qv_test(<name> SRCS ... DEPS ...)
#   A GoogleTest executable registered with CTest (one CTest entry per test case), linked with the
#   shared test helpers (tests/support) and the test kit (tests/testkit).

set(QV_LAYER_FOLDERS base agent task record workflow host daemon)

function(qv_library)
  cmake_parse_arguments(QV "ALLOW_UPWARD" "NAME;LAYER" "SRCS;DEPS" ${ARGN})
  if(NOT QV_NAME OR "${QV_LAYER}" STREQUAL "")
    message(FATAL_ERROR "qv_library needs NAME and LAYER")
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" top "${rel}")
  list(FIND QV_LAYER_FOLDERS "${top}" folder_layer)
  if(NOT folder_layer EQUAL QV_LAYER)
    message(FATAL_ERROR "${QV_NAME}: declared at layer ${QV_LAYER}, but src/${top} is layer ${folder_layer}")
  endif()
  foreach(dep IN LISTS QV_DEPS)
    if(dep MATCHES "^qv::")
      if(NOT TARGET ${dep})
        message(FATAL_ERROR "${QV_NAME}: dependency ${dep} is not declared yet (declare lower layers first)")
      endif()
      get_target_property(dep_layer ${dep} QV_LAYER)
      if(dep_layer GREATER QV_LAYER AND NOT QV_ALLOW_UPWARD)
        message(FATAL_ERROR "${QV_NAME} (layer ${QV_LAYER}) may not depend on ${dep} (layer ${dep_layer})")
      endif()
    endif()
  endforeach()
  add_library(qv_${QV_NAME} STATIC ${QV_SRCS})
  add_library(qv::${QV_NAME} ALIAS qv_${QV_NAME})
  set_target_properties(qv_${QV_NAME} PROPERTIES QV_LAYER ${QV_LAYER})
  target_include_directories(qv_${QV_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qv_${QV_NAME} PUBLIC ${QV_DEPS})
endfunction()

function(qv_test name)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(QV "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${QV_SRCS})
  target_link_libraries(${name} PRIVATE ${QV_DEPS} qv::test_support qv::testkit GTest::gmock
                        GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # A test's own code is glue around the product's, which keeps its optimisation: unoptimised, the
  # test sources (gtest's macros under the sanitizers) compile in a third less time.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# qv_daemon_binary_test(<name> SRCS ... DEPS ...)
#   A qv_test that drives the built daemon executable, named to it by QV_DAEMON_BIN. Tests that
#   arm the executable's crash points skip themselves in a build without them.
function(qv_daemon_binary_test name)
  qv_test(${name} ${ARGN})
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE QV_DAEMON_BIN="$<TARGET_FILE:quorvantel-daemon>")
    if(QV_CRASH_POINTS)
      target_compile_definitions(${name} PRIVATE QV_CRASH_POINTS=1)
    endif()
    add_dependencies(${name} quorvantel-daemon)
  endif()
endfunction()
