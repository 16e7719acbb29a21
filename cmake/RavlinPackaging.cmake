# Debian packages through CPack: libravlin0 holds the shared library (the runtime
# component), libravlin-dev the headers, the CMake package and ravlin.pc (the
# development component), python3-ravlin the Python module (the python component).
# The package preset builds them with the prefix /usr, so the library lands in the
# system's multiarch folder and needs no run path.
set(CPACK_PACKAGE_NAME ravlin)
set(CPACK_PACKAGE_VENDOR "Ravlin developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL runtime development python)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Ravlin developers <maintainers@ravlin.invalid>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libravlin${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Ravlin: whole messages over TCP and UDP, and compact marshalling (shared library)")
# dpkg-shlibdeps fills in the C++ runtime the library needs; the shlibs file and the
# ldconfig trigger let the loader and other packages find it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Sealed sessions link libsodium privately; named here as well, so the package
# says so even where dpkg-shlibdeps is not run.
if(RAVLIN_HAVE_SODIUM)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libsodium23 (>= 1.0.18)")
endif()

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libravlin-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Ravlin: whole messages over TCP and UDP, and compact marshalling (development files)")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libravlin${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")

# python3-ravlin: the Python module alone, for any architecture; it needs the library
# package, not the development one.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-ravlin)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Ravlin: whole messages over TCP and UDP, and compact marshalling (Python 3 module)")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3, libravlin${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")

include(CPack)
