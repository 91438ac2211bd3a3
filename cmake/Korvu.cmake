# korvu_module(<name> DEPS <libs...> TEST_DEPS <libs...> OWN_PROGRAM <test files...>)
#
# Builds the folder it is called from as the static library korvu_<name>:
#   *.cpp                 the library (every main.cpp excluded: programs' entry points)
#   testing/*.cpp         korvu_<name>_testing, test helpers other folders' tests may reuse
#   *_test.cpp            together one GoogleTest program, <name>_tests, whose cases ctest
#                         discovers and runs one process each (one program, not one per file,
#                         keeps the sanitizer build's linked size small)
#   OWN_PROGRAM           test files that fix process-wide state for all their cases (an origin
#                         resolved once per process) get a program of their own, <name>_<file>
# New files are picked up at the next build (CONFIGURE_DEPENDS).
function(korvu_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;OWN_PROGRAM" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(testing_sources)
  set(test_sources)
  set(own_sources)
  foreach(f IN LISTS all)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${f})
    if(rel IN_LIST M_OWN_PROGRAM)
      list(APPEND own_sources ${f})
    elseif(rel MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    elseif(rel MATCHES "(^|/)main\\.cpp$")
      # a program's entry point, built by the folder's own CMakeLists
    elseif(rel MATCHES "^testing/")
      list(APPEND testing_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()

  set(lib korvu_${name})
  if(lib_sources)
    add_library(${lib} STATIC ${lib_sources})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${M_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${M_DEPS})
  endif()

  set(test_libs ${lib})
  if(testing_sources)
    add_library(${lib}_testing STATIC ${testing_sources})
    target_link_libraries(${lib}_testing PUBLIC ${lib} ${M_TEST_DEPS} GTest::gtest GTest::gmock)
    list(APPEND test_libs ${lib}_testing)
  endif()

  set(programs)
  if(test_sources)
    list(APPEND programs ${name}_tests)
    set(sources_of_${name}_tests ${test_sources})
  endif()
  foreach(t IN LISTS own_sources)
    get_filename_component(tn ${t} NAME_WE)
    list(APPEND programs ${name}_${tn})
    set(sources_of_${name}_${tn} ${t})
  endforeach()
  foreach(exe IN LISTS programs)
    add_executable(${exe} ${sources_of_${exe}})
    target_link_libraries(${exe} PRIVATE ${test_libs} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "KORVU_TEST=1")
  endforeach()
endfunction()

# The properties of a test on a private desktop (scripts/with-desktop): alone, as pictures,
# pointer and focus are the screen's; the sanitizers' desktop suppressions; GTK without GL;
# 77 or a skipped case is a skip. Extra environment entries follow ENVIRONMENT.
function(korvu_desktop_test name)
  cmake_parse_arguments(arg "" "TIMEOUT" "ENVIRONMENT" ${ARGN})
  set(env
    "KORVU_DESKTOP_TESTS=1"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan-desktop.supp"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${PROJECT_SOURCE_DIR}/scripts/ubsan-desktop.supp"
    "GDK_DEBUG=gl-disable"
    ${arg_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${env}" TIMEOUT ${arg_TIMEOUT} SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()
