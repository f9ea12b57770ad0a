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

# vdisk.pc, written when it is installed, with the prefix it is installed
# to (`cmake --install --prefix` included): /usr in a distribution's
# package, so that pkg-config drops the system's folders from the flags as
# usual. Cflags name the folder that holds vdisk/, so a consumer includes
# <vdisk/library.h> and no other library.h. The version and description
# go in now; the paths when installing (cmake/write_pc.cmake.in).
set(vdisk_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
foreach(path prefix libdir includedir)
  set(${path} "@${path}@")  # kept for the install
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vdisk.pc.in ${PROJECT_BINARY_DIR}/vdisk.pc.in @ONLY)
unset(prefix)
unset(libdir)
unset(includedir)
configure_file(${CMAKE_CURRENT_LIST_DIR}/write_pc.cmake.in ${PROJECT_BINARY_DIR}/write_pc.cmake
               @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/write_pc.cmake)
install(FILES ${PROJECT_BINARY_DIR}/vdisk.pc DESTINATION ${vdisk_pc_dir})

install(FILES
    ${PROJECT_SOURCE_DIR}/man/catalog.1
    ${PROJECT_SOURCE_DIR}/man/diskcheck.1
    ${PROJECT_SOURCE_DIR}/man/diskshell.1
    ${PROJECT_SOURCE_DIR}/man/mkdisk.1
    ${PROJECT_SOURCE_DIR}/man/spacereport.1
    ${PROJECT_SOURCE_DIR}/man/vdisk-conform.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET vdisk_vdiskmount)
  install(FILES ${PROJECT_SOURCE_DIR}/man/vdiskmount.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
# The library's page, with its header.
install(FILES ${PROJECT_SOURCE_DIR}/man/vdisk.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cpack: a .tar.gz of the installed tree. The Debian packages are built
# from debian/ with dpkg-buildpackage.
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME vdisk)
set(CPACK_PACKAGE_VENDOR "the vdisk developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
include(CPack)
