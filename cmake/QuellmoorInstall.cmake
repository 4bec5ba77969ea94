# Install and export rules for the library: the public headers under
# include/quellmoor_dat/ (file_type/ included), the static library, a CMake
# package (quellmoor_dat::quellmoor_dat) and a pkg-config file.
#
# Included from the library's directory, after the quellmoor_dat target exists.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Consumers need C++23 as well: the headers use std::expected.
target_compile_features(quellmoor_dat PUBLIC cxx_std_23)

set(QM_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quellmoor_dat)

# Every header under include/ (the C interface's quellmoor_dat.h among them):
# the folder is the one line between public and private, so the rule needs
# no list to keep in step with the sources. scripts/consumer-check.sh
# compiles each installed header alone from the installed tree, which fails
# should one of them include a private header.
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS quellmoor_dat EXPORT quellmoor_datTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT quellmoor_datTargets
  NAMESPACE quellmoor_dat::
  DESTINATION ${QM_CMAKE_PACKAGE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quellmoor_datConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quellmoor_datConfig.cmake
  INSTALL_DESTINATION ${QM_CMAKE_PACKAGE_DIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quellmoor_datConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/quellmoor_datConfig.cmake
  ${PROJECT_BINARY_DIR}/quellmoor_datConfigVersion.cmake
  DESTINATION ${QM_CMAKE_PACKAGE_DIR})

# The .pc file finds the prefix relative to its own directory, so the installed
# tree can be moved (or installed with --prefix) and still be found.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR
    "CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR must be relative to the install prefix")
endif()
file(RELATIVE_PATH QM_PC_PREFIX_FROM_PCDIR
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QM_PC_PREFIX_FROM_PCDIR "${QM_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quellmoor_dat.pc.in
  ${PROJECT_BINARY_DIR}/quellmoor_dat.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quellmoor_dat.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
