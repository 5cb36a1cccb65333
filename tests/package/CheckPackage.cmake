# Installs the build tree BUILD_DIR into a scratch prefix, builds the consumer project against the
# installed package with the same compiler and flags, runs it, and checks that no private header
# was installed.
set(work ${BUILD_DIR}/package-check)
file(REMOVE_RECURSE ${work})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nexit ${rc}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${work}/prefix)
foreach(private bridge/realtime_client.h sortfilter/sort_and_filter.h marshal/field_values.h realtime_client.h)
  file(GLOB_RECURSE found ${work}/prefix/*/${private})
  if(found)
    message(FATAL_ERROR "a private header was installed: ${found}")
  endif()
endforeach()

# The Qt model's component, where the build installed it.
file(GLOB_RECURSE gui_targets ${work}/prefix/*/NorvaneDataStreamingGuiTargets.cmake)
set(with_gui OFF)
if(gui_targets)
  set(with_gui ON)
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/consumer -B ${work}/build -G Ninja
  -DWITH_GUI=${with_gui}
  -DCMAKE_PREFIX_PATH=${work}/prefix -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${work}/build)
run(${work}/build/consumer)
if(NOT last_output MATCHES "ALAX.NV LAST=[0-9]")
  message(FATAL_ERROR "unexpected output: ${last_output}")
endif()
message(STATUS "consumer: ${last_output}")
if(with_gui)
  run(${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${work}/build/gui_consumer)
  if(NOT last_output MATCHES "rows 5 first [A-Z]+\\.NV LAST=[0-9]")
    message(FATAL_ERROR "unexpected output of gui_consumer: ${last_output}")
  endif()
  message(STATUS "gui_consumer: ${last_output}")
endif()

# The README's first host, built by the package's CMake config, and built again with nothing but
# pkg-config; both run.
run(${work}/build/first_host)
if(NOT last_output MATCHES "changes: ADD_ITEM #0 [A-Z]+\\.NV")
  message(FATAL_ERROR "unexpected output of first_host: ${last_output}")
endif()
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "")
file(GLOB pc_dirs ${work}/prefix/lib*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
run(${PKG_CONFIG} --cflags --libs norvane-datastreaming)
string(STRIP "${last_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(linker_flags UNIX_COMMAND "${LINKER_FLAGS}")
run(${CXX_COMPILER} -std=c++20 ${cxx_flags} ${SOURCE_DIR}/examples/first_host.cpp ${pc_flags}
  ${linker_flags} -o ${work}/first_host_pkgconfig)
set(library_path "")
file(GLOB lib_dirs ${work}/prefix/lib*)
run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${lib_dirs}" ${work}/first_host_pkgconfig)
if(NOT last_output MATCHES "changes: ADD_ITEM #0")
  message(FATAL_ERROR "unexpected output of the pkg-config build: ${last_output}")
endif()
message(STATUS "pkg-config build runs")
