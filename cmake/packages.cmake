# Debian packages of the install (make deb, or cpack -G DEB in the build
# directory), one per component:
#   htfabric-sim      the tool, its man pages, completion and docs; the shared
#                     libraries it needs are worked out by dpkg-shlibdeps. It
#                     recommends libhtfabric-dev: --engine image runs the
#                     object from there.
#   libhtfabric-dev   the integrator's bundle: header, firmware objects,
#                     footprint.txt, pkg-config and CMake files. Nothing in it
#                     depends on the host's architecture (the objects are
#                     i386 for any host), so it is Architecture: all.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME htfabric)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Maintainer field: set HTFABRIC_PACKAGE_CONTACT to the packager's name and address.
set(HTFABRIC_PACKAGE_CONTACT "htfabric maintainers <htfabric@localhost>" CACHE STRING
  "the Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${HTFABRIC_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "HyperTransport fabric bring-up for family 0Fh and 10h processors")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL tool dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME htfabric-sim)
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS "libhtfabric-dev (= ${PROJECT_VERSION}), bash-completion")
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS graphviz)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "run the HyperTransport fabric module on a simulated machine
htfabric-sim runs the fabric bring-up module for family 0Fh and 10h processors on
a machine described in YAML, or on a board's lspci dump, and reports what it
programs: events, registers, routes, links. --engine image runs the i386
firmware object of libhtfabric-dev itself.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libhtfabric-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "pkg-config, cmake, gcc-multilib")
set(CPACK_DEBIAN_DEV_DESCRIPTION "HyperTransport fabric bring-up: firmware objects and header
The i386 relocatable objects of the fabric bring-up module for family 0Fh and
10h processors, to link into a host firmware, with their header, footprint
report, pkg-config file (htfabric) and CMake package (find_package(htfabric)).")

include(CPack)

# The packages built and checked: control fields, contents, an install of both
# into a scratch root (skipped without the Debian tools).
add_test(NAME packages
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/package_test.py
    --build ${CMAKE_CURRENT_BINARY_DIR} --cpack ${CMAKE_CPACK_COMMAND})
set_tests_properties(packages PROPERTIES FIXTURES_REQUIRED firmware_object SKIP_RETURN_CODE 77
  LABELS packages)
