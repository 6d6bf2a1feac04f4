# Installs the shared library, the public header, a CMake package
# (find_package(Quor) then target Quor::quor) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS quor EXPORT QuorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/quor DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(QUOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quor)
install(EXPORT QuorTargets NAMESPACE Quor:: DESTINATION ${QUOR_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QuorConfig.cmake
  INSTALL_DESTINATION ${QUOR_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QuorConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QuorConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/QuorConfigVersion.cmake
        DESTINATION ${QUOR_CMAKE_DIR})

# The .pc file locates the prefix relative to itself, so an install moved with
# --prefix (or DESTDIR packaging) still points at its own headers and library.
file(RELATIVE_PATH QUOR_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" QUOR_PC_TO_PREFIX "${QUOR_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quor.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quor.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
