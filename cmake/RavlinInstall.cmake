# Install rules: headers (with the generated version.h), the shared library with
# its SOVERSION, the CMake package giving Ravlin::ravlin, ravlin.pc and the Python
# module. Only the shared library is exported; the object and static libraries stay
# in the build.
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

# ravlin.pc names the prefix it is installed under, written when it is installed, so that
# `cmake --install --prefix` and the packages (prefix /usr) each get their own; every other
# path in it is ${prefix}-relative, so `pkg-config --define-variable=prefix=...` moves it.
set(RAVLIN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(RAVLIN_PC_PREFIX "@RAVLIN_PC_PREFIX@")  # left for the install step
configure_file(${PROJECT_SOURCE_DIR}/cmake/ravlin.pc.in ${PROJECT_BINARY_DIR}/ravlin.pc.in @ONLY)
install(CODE "set(RAVLIN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${PROJECT_BINARY_DIR}/ravlin.pc.in\" \"${PROJECT_BINARY_DIR}/ravlin.pc\" @ONLY)"
        COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/ravlin.pc DESTINATION ${RAVLIN_PC_DIR}
        COMPONENT development)

# The Python module, where the system's python3 finds modules of every version (Debian's
# dist-packages), in a component of its own: Python hosts need neither headers nor CMake
# files. It loads the runtime component's library.
set(RAVLIN_PYTHON_DIR lib/python3/dist-packages CACHE STRING
    "Where the Python module ravlin.py is installed, relative to the prefix")
install(FILES ${PROJECT_SOURCE_DIR}/bindings/python/ravlin.py DESTINATION ${RAVLIN_PYTHON_DIR}
        COMPONENT python)
