# Install rules: headers (with the generated version.h), the shared library with
# its SOVERSION, the CMake package giving Ravlin::ravlin and ravlin.pc. Only the
# shared library is exported; the object and static libraries stay in the build.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RAVLIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Ravlin)

install(TARGETS ravlin EXPORT RavlinTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ravlin
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
        FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/ravlin/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ravlin COMPONENT development)

install(EXPORT RavlinTargets NAMESPACE Ravlin:: FILE RavlinTargets.cmake
        DESTINATION ${RAVLIN_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/RavlinConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/RavlinConfig.cmake
                              INSTALL_DESTINATION ${RAVLIN_CMAKE_DIR})
# The SOVERSION is the major version, so the package promises the same.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/RavlinConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/RavlinConfig.cmake
              ${PROJECT_BINARY_DIR}/RavlinConfigVersion.cmake
        DESTINATION ${RAVLIN_CMAKE_DIR} COMPONENT development)

# ravlin.pc finds its prefix from its own place, so an installed tree can be moved.
set(RAVLIN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(RAVLIN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH RAVLIN_PC_UP /prefix/${RAVLIN_PC_DIR} /prefix)
    string(REGEX REPLACE "/$" "" RAVLIN_PC_UP "${RAVLIN_PC_UP}")
    set(RAVLIN_PC_PREFIX "\${pcfiledir}/${RAVLIN_PC_UP}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/ravlin.pc.in ${PROJECT_BINARY_DIR}/ravlin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ravlin.pc DESTINATION ${RAVLIN_PC_DIR}
        COMPONENT development)
