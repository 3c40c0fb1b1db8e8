include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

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

# kiv_add_layer(NAME [BELOW...] [PACKAGE <find_package arguments>... TARGETS <imported targets>...
#               [PKG_CONFIG <pkg-config modules>...]])
#
# Builds src/NAME/*.cpp into the library kiv_NAME (Kiv::NAME), linked to the layers
# BELOW (one, or two where a layer joins two branches), or to the threads library
# for the lowest layer. A layer that needs
# another package names it (PACKAGE OpenSSL 3.0): it is found here, its TARGETS
# are linked, and the installed package finds it again for the consumer
# (PKG_CONFIG: the modules its pkg-config file requires).
#
# Code includes headers as "layer/file.h". Each layer publishes an include root of
# its own in the build tree that holds just one link, NAME -> src/NAME, so a layer
# sees the headers of the layers below it (through the linked libraries) and of no
# layer above it: an upward include fails to compile. Templates src/NAME/*.h.in
# become headers of the layer, filled with the project's values (its version).
#
# The same call installs the layer: the library into the export set of the
# package, the headers under include/kiv/NAME/ and a pkg-config file kiv_NAME.pc.
# Installed, both include/ and include/kiv/ are on the consumer's path: the
# consumer writes <kiv/NAME/file.h>, and the headers find each other as
# "layer/file.h" as they do here.
function(kiv_add_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PACKAGE;TARGETS;PKG_CONFIG")
  set(target kiv_${name})
  set(root ${CMAKE_BINARY_DIR}/include_roots/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${name} ${root}/${name} SYMBOLIC)

  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.h)
  file(GLOB templates CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.h.in)
  set(generated_root ${CMAKE_BINARY_DIR}/include_generated/${name})
  foreach(template ${templates})
    get_filename_component(header ${template} NAME_WLE)
    configure_file(${template} ${generated_root}/${name}/${header} @ONLY)
    list(APPEND headers ${generated_root}/${name}/${header})
  endforeach()

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:kiv_warnings>)
    set(scope PUBLIC)
    set(pc_library "-l${target}")
  else()
    # A layer that has no sources yet still carries its place in the chain.
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
    set(pc_library "")
  endif()
  add_library(Kiv::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  target_compile_features(${target} ${scope} cxx_std_20)
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kiv>)
  if(templates)
    target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${generated_root}>)
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    list(TRANSFORM arg_UNPARSED_ARGUMENTS PREPEND kiv_ OUTPUT_VARIABLE below)
    target_link_libraries(${target} ${scope} ${below})
    set(pc_requires ${below})
    set(pc_system_libraries "")
  else()
    target_link_libraries(${target} ${scope} Threads::Threads ${CMAKE_DL_LIBS})
    set(pc_requires "")
    set(pc_system_libraries "-pthread")
    foreach(library ${CMAKE_DL_LIBS})
      string(APPEND pc_system_libraries " -l${library}")
    endforeach()
  endif()
  if(arg_PACKAGE)
    find_package(${arg_PACKAGE} REQUIRED)
    target_link_libraries(${target} ${scope} ${arg_TARGETS})
    list(JOIN arg_PACKAGE " " package)
    set_property(GLOBAL APPEND PROPERTY KIV_PACKAGE_DEPENDENCIES ${package})
  endif()
  list(APPEND pc_requires ${arg_PKG_CONFIG})
  list(JOIN pc_requires ", " pc_requires)

  install(TARGETS ${target} EXPORT KivTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv/${name}
          COMPONENT Development)
  # The pkg-config file finds the prefix from its own place, so the installed
  # tree can move.
  file(RELATIVE_PATH pc_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" pc_prefix ${pc_prefix})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/kiv_layer.pc.in
                 ${CMAKE_BINARY_DIR}/pkgconfig/${target}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${target}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

  set_property(GLOBAL APPEND PROPERTY KIV_LAYERS ${name})
  get_property(scheduled GLOBAL PROPERTY KIV_PACKAGE_SCHEDULED)
  if(NOT scheduled)
    set_property(GLOBAL PROPERTY KIV_PACKAGE_SCHEDULED TRUE)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kiv_install_package)
  endif()
endfunction()

# Writes the CMake package of every layer declared: Kiv::NAME targets, the
# dependencies they need found, and the version. Runs once, after the top-level
# CMakeLists.txt, so that it sees every layer wherever it was declared.
function(kiv_install_package)
  set(destination ${CMAKE_INSTALL_LIBDIR}/cmake/Kiv)
  get_property(KIV_LAYERS GLOBAL PROPERTY KIV_LAYERS)
  get_property(packages GLOBAL PROPERTY KIV_PACKAGE_DEPENDENCIES)
  list(REMOVE_DUPLICATES packages)
  set(KIV_FIND_DEPENDENCIES "")
  foreach(package ${packages})
    string(APPEND KIV_FIND_DEPENDENCIES "find_dependency(${package})\n")
  endforeach()

  install(EXPORT KivTargets NAMESPACE Kiv:: DESTINATION ${destination} COMPONENT Development)
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/KivConfig.cmake.in
                                ${CMAKE_BINARY_DIR}/KivConfig.cmake
                                INSTALL_DESTINATION ${destination})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/KivConfigVersion.cmake
                                   VERSION ${CMAKE_PROJECT_VERSION}
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/KivConfig.cmake ${CMAKE_BINARY_DIR}/KivConfigVersion.cmake
                ${CMAKE_SOURCE_DIR}/cmake/FindBrotliEnc.cmake
                ${CMAKE_SOURCE_DIR}/cmake/FindNGHTTP2.cmake
          DESTINATION ${destination} COMPONENT Development)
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
