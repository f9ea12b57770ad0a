# What `cmake --install` puts beside the programs and the library (which
# their own CMakeLists.txt install): the CMake package, the pkg-config
# file, the manual pages and the licence; and the packages `cpack` makes.
include(CMakePackageConfigHelpers)

set(VDISK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vdisk)

# find_package(vdisk) -> vdisk::library
install(EXPORT vdiskTargets NAMESPACE vdisk:: DESTINATION ${VDISK_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vdiskConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vdiskConfig.cmake INSTALL_DESTINATION ${VDISK_CMAKE_DIR})
# Before 1.0 a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vdiskConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vdiskConfig.cmake ${PROJECT_BINARY_DIR}/vdiskConfigVersion.cmake
  DESTINATION ${VDISK_CMAKE_DIR})

# vdisk.pc, with paths relative to its own folder where the install
# directories are relative.
set(vdisk_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VDISK_PC_UP "..")
  set(VDISK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH VDISK_PC_UP /root/${vdisk_pc_dir} /root)
  string(REGEX REPLACE "/$" "" VDISK_PC_UP "${VDISK_PC_UP}")
  set(VDISK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VDISK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VDISK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vdisk.pc.in ${PROJECT_BINARY_DIR}/vdisk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vdisk.pc DESTINATION ${vdisk_pc_dir})

install(FILES
    ${PROJECT_SOURCE_DIR}/man/catalog.1
    ${PROJECT_SOURCE_DIR}/man/diskcheck.1
    ${PROJECT_SOURCE_DIR}/man/diskshell.1
    ${PROJECT_SOURCE_DIR}/man/mkdisk.1
    ${PROJECT_SOURCE_DIR}/man/spacereport.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cpack: a .tar.gz of the installed tree and a Debian package.
set(VDISK_PACKAGE_MAINTAINER "the vdisk developers <vdisk@example.org>"
    CACHE STRING "The maintainer named in the Debian package")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGE_NAME vdisk)
set(CPACK_PACKAGE_VENDOR "the vdisk developers")
set(CPACK_PACKAGE_CONTACT "${VDISK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The long description, in lines of Debian's width.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "vdisk keeps a small file system of ten files inside one 65,536-byte file,"
  "virtualDisk.dat. The package holds its tools (mkdisk, spacereport, catalog,"
  "the command interpreter diskshell and the checker diskcheck), their manual"
  "pages, and libvdisk with its C header for programs of one's own.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VDISK_PACKAGE_MAINTAINER}")
find_program(VDISK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VDISK_DPKG_SHLIBDEPS)
  # The dependencies, libc6 among them, from the libraries the programs load.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # A shlibs file for libvdisk.so.0, for packages that link it.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
else()
  # Without dpkg-dev: what the programs load, named by hand.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libedit2")
endif()
include(CPack)
