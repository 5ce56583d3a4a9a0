# Install rules: the public header, libcove.so with its SONAME links, the `cove` program,
# a relocatable CMake package (find_package(cove) -> cove::cove) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(COVE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/cove)

install(TARGETS cove EXPORT coveTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/cove.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET cove_host)
  # The installed program finds the installed library next to it, wherever the prefix is.
  set_target_properties(cove_host PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS cove_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT coveTargets NAMESPACE cove:: DESTINATION ${COVE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/coveConfig.cmake.in
  ${PROJECT_BINARY_DIR}/coveConfig.cmake INSTALL_DESTINATION ${COVE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/coveConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/coveConfig.cmake ${PROJECT_BINARY_DIR}/coveConfigVersion.cmake
  DESTINATION ${COVE_CMAKE_DIR})

# cove.pc names its prefix relative to its own directory, so `cmake --install --prefix`
# to any place gives a working file.
file(RELATIVE_PATH COVE_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" COVE_PC_TO_PREFIX "${COVE_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/cove.pc.in ${PROJECT_BINARY_DIR}/cove.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cove.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
