# korvu_module(<name> DEPS <libs...> TEST_DEPS <libs...> OWN_PROGRAM <test files...>
#              LINUX_PROGRAM <test files...> EXCLUDE <folders...>)
#
# Builds the folder it is called from as the static library korvu_<name>:
#   *.cpp                 the library (every main.cpp excluded: programs' entry points)
#   testing/*.cpp         korvu_<name>_testing, test helpers other folders' tests may reuse
#                         (also a testing/ folder deeper down)
#   *_test.cpp            together one GoogleTest program, <name>_tests, whose cases ctest
#                         discovers and runs one process each (one program, not one per file,
#                         keeps the sanitizer build's linked size small)
#   OWN_PROGRAM           test files that fix process-wide state for all their cases (an origin
#                         resolved once per process) get a program of their own, <name>_<file>
#   LINUX_PROGRAM         test files against this machine's desktop, sound server or kernel:
#                         together the program <name>_linux_tests, the only one of the folder
#                         that links the Linux library (korvu_platform_linux and its testing)
#   EXCLUDE               sub-folders that build a library of their own
# New files are picked up at the next build (CONFIGURE_DEPENDS).
function(korvu_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;OWN_PROGRAM;LINUX_PROGRAM;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(testing_sources)
  set(test_sources)
  set(own_sources)
  set(linux_sources)
  foreach(f IN LISTS all)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${f})
    set(excluded FALSE)
    foreach(x IN LISTS M_EXCLUDE)
      if(rel MATCHES "^${x}/")
        set(excluded TRUE)
      endif()
    endforeach()
    if(excluded)
      # built by that folder's own CMakeLists
    elseif(rel IN_LIST M_OWN_PROGRAM)
      list(APPEND own_sources ${f})
    elseif(rel IN_LIST M_LINUX_PROGRAM)
      list(APPEND linux_sources ${f})
    elseif(rel MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    elseif(rel MATCHES "(^|/)main\\.cpp$")
      # a program's entry point, built by the folder's own CMakeLists
    elseif(rel MATCHES "(^|/)testing/")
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
  if(linux_sources)
    set(exe ${name}_linux_tests)
    add_executable(${exe} ${linux_sources})
    target_link_libraries(${exe} PRIVATE ${test_libs} korvu_platform_linux
      korvu_platform_linux_testing ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    set_target_properties(${exe} PROPERTIES KORVU_LINKS_LINUX TRUE)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "KORVU_TEST=1")
  endif()
endfunction()

# Only the application (src/app, and the benchmarks built on it), the Linux library itself and
# the programs marked KORVU_LINKS_LINUX may link the Linux library: a subsystem that uses a
# Linux form directly fails here at configure time instead of working by habit.
define_property(TARGET PROPERTY KORVU_LINKS_LINUX
  BRIEF_DOCS "A test program against this machine's desktop"
  FULL_DOCS "A test program that may link korvu_platform_linux")

function(korvu_linked_targets target out)
  set(seen ${${out}})
  foreach(kind LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(libs ${target} ${kind})
    if(NOT libs)
      continue()
    endif()
    foreach(l IN LISTS libs)
      if(TARGET ${l} AND NOT l IN_LIST seen)
        list(APPEND seen ${l})
        korvu_linked_targets(${l} seen)
      endif()
    endforeach()
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Checks every target under `dir` and writes the programs that must stay off the desktop's
# libraries to `programs_file` (one path a line), for the link-rule test to read.
function(korvu_check_linux_links dir programs_file)
  set(allowed_dirs ${PROJECT_SOURCE_DIR}/src/app ${PROJECT_SOURCE_DIR}/src/platform/linux
    ${PROJECT_SOURCE_DIR}/bench)
  set(programs)
  set(dirs ${dir})
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(subs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subs})
    if(d IN_LIST allowed_dirs)
      continue()
    endif()
    get_property(targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      get_target_property(may ${t} KORVU_LINKS_LINUX)
      if(may OR type STREQUAL "UTILITY")
        continue()
      endif()
      set(linked)
      korvu_linked_targets(${t} linked)
      foreach(l korvu_platform_linux korvu_platform_linux_testing)
        if(l IN_LIST linked)
          message(FATAL_ERROR "${t} (${d}) links ${l}: only src/app and the Linux test "
            "programs (LINUX_PROGRAM of korvu_module) may use the Linux library")
        endif()
      endforeach()
      if(type STREQUAL "EXECUTABLE")
        list(APPEND programs "$<TARGET_FILE:${t}>")
      endif()
    endforeach()
  endwhile()
  list(JOIN programs "\n" lines)
  file(GENERATE OUTPUT ${programs_file} CONTENT "${lines}\n")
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
