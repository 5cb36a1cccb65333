# cmake --install: the public headers, the library, the platform core and the simulated market
# with the platform's declarations they implement, the network platform (shared builds), the
# programs, and a package for find_package(NorvaneDataStreaming ... COMPONENTS Sim Nats).
#
# Install components, one Debian package each (Packaging.cmake): runtime (the shared libraries),
# dev (headers, static libraries and namelinks, the CMake and pkg-config files), tools (the
# quote board and norvane-feed).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(norvane_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/NorvaneDataStreaming)
set(norvane_library_destinations
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The library needs the simulated market's entry points, so Sim is always there.
install(TARGETS norvane_datastreaming norvane_sim norvane_platform_core norvane_platform_headers
  EXPORT NorvaneDataStreamingTargets ${norvane_library_destinations})
# norvane/fmt.h only where fmt is found: its formatters need fmt's headers.
find_package(fmt QUIET)
set(norvane_header_excludes)
if(NOT fmt_FOUND)
  set(norvane_header_excludes PATTERN "fmt.h" EXCLUDE)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/norvane
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h" ${norvane_header_excludes})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platforms/sim/include/norvane/sim
  ${PROJECT_SOURCE_DIR}/platforms/core/include/norvane/platforms
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/norvane COMPONENT dev FILES_MATCHING PATTERN "*.h")
# The simulated platform's headers include these; the library's own headers do not.
install(FILES
  ${PROJECT_SOURCE_DIR}/src/platform_contracts/dsstringlist.h
  ${PROJECT_SOURCE_DIR}/src/platform_contracts/orratools.h
  ${PROJECT_SOURCE_DIR}/src/platform_contracts/zentmgr.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/norvane/platform COMPONENT dev)
install(EXPORT NorvaneDataStreamingTargets NAMESPACE Norvane:: DESTINATION ${norvane_package_dir}
  COMPONENT dev)

# The network platform, shared: its NATS client, serialization and TLS stay its own. A static
# build would hand those to every host's link, and is not installed.
get_target_property(norvane_library_type norvane_datastreaming TYPE)
if(TARGET norvane_nats_platform AND norvane_library_type STREQUAL "SHARED_LIBRARY")
  install(TARGETS norvane_nats_platform EXPORT NorvaneDataStreamingNatsTargets
    ${norvane_library_destinations})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platforms/nats/include/norvane/nats
    ${PROJECT_SOURCE_DIR}/platforms/replay/include/norvane/replay
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/norvane COMPONENT dev FILES_MATCHING PATTERN "*.h")
  install(EXPORT NorvaneDataStreamingNatsTargets NAMESPACE Norvane::
    DESTINATION ${norvane_package_dir} COMPONENT dev)
endif()

# The Qt model, where it is built: a host's find_package(... COMPONENTS Gui) finds it with Qt 6.
if(TARGET norvane_gui)
  install(TARGETS norvane_gui EXPORT NorvaneDataStreamingGuiTargets ${norvane_library_destinations})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/qt/include/norvane/gui
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/norvane COMPONENT dev FILES_MATCHING PATTERN "*.h")
  install(EXPORT NorvaneDataStreamingGuiTargets NAMESPACE Norvane::
    DESTINATION ${norvane_package_dir} COMPONENT dev)
endif()

foreach(program quoteboard norvane-feed norvane-record norvane-desk)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/NorvaneDataStreamingConfig.cmake.in
  ${PROJECT_BINARY_DIR}/NorvaneDataStreamingConfig.cmake
  INSTALL_DESTINATION ${norvane_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NorvaneDataStreamingConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/NorvaneDataStreamingConfig.cmake
  ${PROJECT_BINARY_DIR}/NorvaneDataStreamingConfigVersion.cmake
  DESTINATION ${norvane_package_dir} COMPONENT dev)

# pkg-config, for builds that do not use CMake. The prefix is found from the file's own folder,
# however deep the library folder is (lib, lib64, lib/<multiarch>).
set(NORVANE_PC_DEFINES "")
if(norvane_library_type STREQUAL "SHARED_LIBRARY")
  set(NORVANE_PC_DEFINES "-DNORVANE_SHARED_BUILD")
endif()
file(RELATIVE_PATH NORVANE_PC_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" NORVANE_PC_PREFIX "${NORVANE_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/norvane-datastreaming.pc.in
  ${PROJECT_BINARY_DIR}/norvane-datastreaming.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/norvane-datastreaming.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

include(cmake/Packaging.cmake)
