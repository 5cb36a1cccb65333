# cmake --install: the public headers, the library, the simulated platform with the platform's
# declarations it implements, and a package for find_package(NorvaneDataStreaming).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(norvane_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/NorvaneDataStreaming)

install(TARGETS norvane_datastreaming norvane_sim norvane_platform_core norvane_platform_headers
  EXPORT NorvaneDataStreamingTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# norvane/fmt.h only where fmt is found: its formatters need fmt's headers.
find_package(fmt QUIET)
set(norvane_header_excludes)
if(NOT fmt_FOUND)
  set(norvane_header_excludes PATTERN "fmt.h" EXCLUDE)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/norvane
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h" ${norvane_header_excludes})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platforms/sim/include/norvane/sim
  ${PROJECT_SOURCE_DIR}/platforms/core/include/norvane/platforms
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/norvane FILES_MATCHING PATTERN "*.h")
# The simulated platform's headers include these; the library's own headers do not.
install(FILES
  ${PROJECT_SOURCE_DIR}/src/platform/dsstringlist.h
  ${PROJECT_SOURCE_DIR}/src/platform/orratools.h
  ${PROJECT_SOURCE_DIR}/src/platform/zentmgr.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/norvane/platform)

install(EXPORT NorvaneDataStreamingTargets NAMESPACE Norvane:: DESTINATION ${norvane_package_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/NorvaneDataStreamingConfig.cmake.in
  ${PROJECT_BINARY_DIR}/NorvaneDataStreamingConfig.cmake
  INSTALL_DESTINATION ${norvane_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NorvaneDataStreamingConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/NorvaneDataStreamingConfig.cmake
  ${PROJECT_BINARY_DIR}/NorvaneDataStreamingConfigVersion.cmake
  DESTINATION ${norvane_package_dir})

# pkg-config, for builds that do not use CMake.
set(NORVANE_PC_DEFINES "")
if(BUILD_SHARED_LIBS)
  set(NORVANE_PC_DEFINES "-DNORVANE_SHARED_BUILD")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/norvane-datastreaming.pc.in
  ${PROJECT_BINARY_DIR}/norvane-datastreaming.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/norvane-datastreaming.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
