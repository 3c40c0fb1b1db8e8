# Warnings are errors in our code only; third-party headers come in as system includes.
add_library(kiv_warnings INTERFACE)
target_compile_options(kiv_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                              -Wsign-conversion -Wold-style-cast
                                              -Woverloaded-virtual -Werror)
# GCC 12 reports -Wrestrict, -Warray-bounds and -Wstringop-* falsely inside
# std::string's and std::vector's inlined copies at -O2/-O3 (GCC bugs 105329,
# 107852). Out-of-bounds access is what the AddressSanitizer runs and the fuzzers
# check for real; the warnings stay on for other compilers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kiv_warnings INTERFACE -Wno-restrict -Wno-array-bounds
                                                -Wno-stringop-overflow -Wno-stringop-overread)
endif()

# kiv_add_layer(NAME [BELOW]) builds src/NAME/*.cpp into the library kiv_NAME.
#
# Code includes headers as "layer/file.h". Each layer publishes an include root of
# its own in the build tree that holds just one link, NAME -> src/NAME, so a layer
# sees the headers of the layers below it (through the linked libraries) and of no
# layer above it: an upward include fails to compile.
function(kiv_add_layer name)
  set(root ${CMAKE_BINARY_DIR}/include_roots/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${name} ${root}/${name} SYMBOLIC)

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(sources)
    add_library(kiv_${name} STATIC ${sources})
    target_link_libraries(kiv_${name} PRIVATE kiv_warnings)
    set(scope PUBLIC)
  else()
    # A layer that has no sources yet still carries its place in the chain.
    add_library(kiv_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(kiv_${name} ${scope} ${root})
  if(ARGC GREATER 1)
    target_link_libraries(kiv_${name} ${scope} kiv_${ARGV1})
  else()
    target_link_libraries(kiv_${name} ${scope} Threads::Threads ${CMAKE_DL_LIBS})
  endif()
endfunction()

# kiv_add_layer_tests(NAME [LABEL]) builds tests/NAME/*_test.cpp into one test
# program per layer and registers each test case with CTest, labelled LABEL (the
# layer's name when none is given).
function(kiv_add_layer_tests name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(kiv_${name}_tests ${sources})
  target_link_libraries(kiv_${name}_tests PRIVATE kiv_${name} kiv_test_support kiv_warnings
                        GTest::gtest GTest::gtest_main)
  set(label ${name})
  if(ARGC GREATER 1)
    set(label ${ARGV1})
  endif()
  gtest_discover_tests(kiv_${name}_tests DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${label} TIMEOUT 120)
endfunction()
