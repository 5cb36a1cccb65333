# Debian packages with CPack (make package): one per install component, under /usr with the
# libraries in the multiarch folder (the package preset's prefix), stripped, each with its
# copyright file and changelog, dependencies found by dpkg-shlibdeps, a shlibs file and the
# ldconfig trigger for the shared libraries.
set(norvane_runtime_package "libnorvane-datastreaming${PROJECT_VERSION_MAJOR}")
set(norvane_dev_package "libnorvane-datastreaming-dev")
set(norvane_tools_package "norvane-tools")
set(norvane_python_package "python3-norvane")
set(norvane_components runtime dev tools)
set(norvane_packages ${norvane_runtime_package} ${norvane_dev_package} ${norvane_tools_package})
if(TARGET _norvane)
  list(APPEND norvane_components python)
  list(APPEND norvane_packages ${norvane_python_package})
endif()

option(NORVANE_DEBIAN_DOCS "Install each Debian package's copyright file and changelog" OFF)
if(NORVANE_DEBIAN_DOCS)
  # Machine-readable copyright (DEP-5), and a changelog compressed as Debian wants it.
  set(norvane_copyright ${PROJECT_BINARY_DIR}/debian/copyright)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE norvane_license_text)
  file(WRITE ${norvane_copyright}
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: norvane-datastreaming\n"
    "Source: https://norvane.example/datastreaming\n\n"
    "Files: *\n"
    "Copyright: 2026 The Norvane DataStreaming authors\n"
    "License: Apache-2.0\n"
    " On Debian systems, the full text of the Apache License, Version 2.0 can be found in\n"
    " /usr/share/common-licenses/Apache-2.0.\n")
  string(TIMESTAMP norvane_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  foreach(package ${norvane_packages})
    set(dir ${PROJECT_BINARY_DIR}/debian/${package})
    file(WRITE ${dir}/changelog.Debian
      "${package} (${PROJECT_VERSION}-1) unstable; urgency=medium\n\n"
      "  * Release ${PROJECT_VERSION}.\n\n"
      " -- Norvane Maintainers <maintainers@norvane.example>  ${norvane_changelog_date}\n")
    execute_process(COMMAND gzip -9nf ${dir}/changelog.Debian RESULT_VARIABLE gzipped)
    if(NOT gzipped EQUAL 0)
      message(FATAL_ERROR "gzip failed on ${dir}/changelog.Debian")
    endif()
  endforeach()
  foreach(component package IN ZIP_LISTS norvane_components norvane_packages)
    install(FILES ${norvane_copyright} ${PROJECT_BINARY_DIR}/debian/${package}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "norvane-datastreaming")
set(CPACK_PACKAGE_VENDOR "Norvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Norvane Maintainers <maintainers@norvane.example>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${norvane_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A Debian revision: the packages are not native to Debian.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(norvane_debian_version "${PROJECT_VERSION}-1")
set(CPACK_DEBIAN_PACKAGE_LICENSE ${NORVANE_LICENSE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Norvane Maintainers <maintainers@norvane.example>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://norvane.example/datastreaming")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# The shared libraries are found in the package's own folder while dpkg-shlibdeps runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src
  ${PROJECT_BINARY_DIR}/platforms/core ${PROJECT_BINARY_DIR}/platforms/sim
  ${PROJECT_BINARY_DIR}/platforms/nats)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${norvane_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs")
# ldconfig runs by trigger once dpkg is done, as Debian's policy has it.
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client library for real-time market data streams
The shared libraries of Norvane DataStreaming: the library a host links
to stream quotes, chains and sorted windows; the platform core; the
simulated market; and the network platform on NATS with its feed.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${norvane_dev_package})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${norvane_runtime_package} (= ${norvane_debian_version})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "client library for real-time market data streams (development files)
Headers, the CMake package (find_package(NorvaneDataStreaming
COMPONENTS Sim Nats)) and the pkg-config file of Norvane DataStreaming.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${norvane_tools_package})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${norvane_runtime_package} (= ${norvane_debian_version})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "quote board and market feed for Norvane DataStreaming
quoteboard shows a sorted window of a chain in a terminal, from the
simulated market, a network or a recording; norvane-feed serves a
simulated market over NATS and writes a secure server configuration;
norvane-record records a market to a file that replays it.")

if(TARGET _norvane)
  # The extension is built for one interpreter's ABI.
  get_property(norvane_python_version GLOBAL PROPERTY NORVANE_PYTHON_VERSION)
  string(REPLACE "." ";" norvane_python_parts "${norvane_python_version}")
  list(GET norvane_python_parts 1 norvane_python_minor)
  math(EXPR norvane_python_next "${norvane_python_minor} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${norvane_python_package})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION "python")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "${norvane_runtime_package} (= ${norvane_debian_version}), python3 (>= ${norvane_python_version}), python3 (<< 3.${norvane_python_next})")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pandas")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module for real-time market data streams
The module norvane: channels whose handlers run on the Python thread
that dispatches them (select, asyncio), records as Python values, the
window as a pandas frame, the simulated market and the network platform.")
endif()

include(CPack)
