# Installation: header, library, CMake package (zr_demux_dv::zr_demux_dv),
# pkg-config file and the dvaudio tool; and a Debian package through CPack.
include(CMakePackageConfigHelpers)
set(DV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zr_demux_dv)

install(TARGETS zr_demux_dv EXPORT zr_demux_dv_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT zr_demux_dv_targets NAMESPACE zr_demux_dv:: DESTINATION ${DV_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zr_demux_dvConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zr_demux_dvConfig.cmake INSTALL_DESTINATION ${DV_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zr_demux_dvConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zr_demux_dvConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/zr_demux_dvConfigVersion.cmake
  DESTINATION ${DV_CMAKE_DIR} COMPONENT development)

# The pkg-config file finds its prefix from where it lies, so that an
# installed tree may be moved (or unpacked under another root).
file(RELATIVE_PATH DV_PC_TOPREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" DV_PC_TOPREFIX "${DV_PC_TOPREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zr_demux_dv.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zr_demux_dv.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zr_demux_dv.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

if(TARGET dvaudio)
  install(TARGETS dvaudio RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()

set(CPACK_PACKAGE_NAME zr-demux-dv)
set(CPACK_PACKAGE_VENDOR "zr_demux_dv developers")
set(CPACK_PACKAGE_CONTACT "zr_demux_dv developers <noreply@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PCM audio out of DV frames: library, headers and the dvaudio tool")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)
