# What every target of ours shares: the warnings it builds with, and how a test binary is
# made and handed to CTest.

# Our own code builds without warnings. Linked PRIVATE, so that the flags stay ours.
add_library(kel_warnings INTERFACE)
target_compile_options(kel_warnings INTERFACE -Wall -Wextra -Wpedantic)

# kel_add_test(<name> SOURCES <file or pattern>... [LINK <target>...] [OWN_MAIN]
#              [DEFINITIONS <definition>...] [DEPENDS <target>...])
#
# A GoogleTest binary of the given sources (patterns such as tests/*.cpp are matched
# relative to the calling folder, and a new file is picked up at the next build), linked
# with the test bed, GoogleTest and gMock, and every test in it registered with CTest.
# OWN_MAIN: the sources bring their own main(). DEPENDS: targets to build first, such as a
# program the tests start.
function(kel_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "OWN_MAIN" "" "SOURCES;LINK;DEFINITIONS;DEPENDS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kel_add_test(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_SOURCES})
  if(NOT sources)
    message(FATAL_ERROR "kel_add_test(${name}): no source matches ${ARG_SOURCES}")
  endif()
  add_executable(${name} ${sources})
  if(ARG_OWN_MAIN)
    set(gtest GTest::gtest)
  else()
    set(gtest GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LINK} testbed ${gtest} GTest::gmock kel_warnings)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
