# C++ bindings of the ROS interface packages: records, type supports, registries and typed
# clients, generated at build time by bindings/generate_bindings.py from the same .msg/.srv
# files as the C libraries of CMakeLists.txt. Included at the end of that file.
#
#   tarnwick_ros_runtime   hand-written base classes, conversions, registries, service client
#   tarnwick_ros_<pkg>     the generated bindings of one package (headers "<pkg>/msg/T.h")
#   tarnwick_ros_types     every package plus tarn::rosidl::InitRosTypes()
#
# Global property TARNWICK_ROS_TEST_SUPPORT_SOURCE: the generated table of all types that the
# tests compile (target tarnwick_ros_bindings_generate makes it).

set(TARNWICK_BINDINGS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/bindings)

add_library(tarnwick_ros_runtime STATIC
  ${TARNWICK_BINDINGS_DIR}/rosidl/c_convert.cc
  ${TARNWICK_BINDINGS_DIR}/rosidl/message.cc
  ${TARNWICK_BINDINGS_DIR}/rosidl/registry.cc
  ${TARNWICK_BINDINGS_DIR}/rosidl/service_client.cc
  ${TARNWICK_BINDINGS_DIR}/rosidl/topic.cc)
target_include_directories(tarnwick_ros_runtime PUBLIC ${TARNWICK_BINDINGS_DIR} ${PROJECT_SOURCE_DIR}/src)
target_compile_options(tarnwick_ros_runtime PRIVATE ${TARNWICK_WARNINGS})
target_link_libraries(tarnwick_ros_runtime PUBLIC humble_rosidl_runtime_c tarnwick_rcl tarnwick_support)

# tarnwick_ros_bindings(NAME name OUTPUT_DIR dir PACKAGES pkg... [EXTERNAL pkg...]
#                       [CLIENTS pkg/Service...] [AGGREGATE] [TEST_SUPPORT var])
# Generates the bindings of PACKAGES (declared with humble_interface_package) into OUTPUT_DIR
# and builds one library tarnwick_ros_<pkg> per package; EXTERNAL packages are only read, for
# the types nested from them (their libraries come from another call). Target
# <name>_generate runs the generator. AGGREGATE adds the library tarnwick_ros_types with
# InitRosTypes(); TEST_SUPPORT sets `var` to the generated table of all types.
function(tarnwick_ros_bindings)
  cmake_parse_arguments(ARG "AGGREGATE" "NAME;OUTPUT_DIR;TEST_SUPPORT" "PACKAGES;EXTERNAL;CLIENTS" ${ARGN})
  set(out ${ARG_OUTPUT_DIR})
  set(generator ${PROJECT_SOURCE_DIR}/humble_msgs/bindings/generate_bindings.py)
  set(args --output-dir ${out} --source-root ${PROJECT_SOURCE_DIR})
  set(outputs)
  set(defs)
  # The files one run writes follow from the definition file names (which change only when
  # files come or go, and that re-runs CMake through the C side's globs).
  foreach(role PACKAGES EXTERNAL)
    foreach(pkg ${ARG_${role}})
      get_property(pkg_defs GLOBAL PROPERTY HUMBLE_MSGS_${pkg}_DEFINITIONS)
      if(NOT pkg_defs)
        message(FATAL_ERROR "tarnwick_ros_bindings: ${pkg} is no declared interface package")
      endif()
      list(GET pkg_defs 0 first)
      get_filename_component(pkg_dir ${first} DIRECTORY)
      get_filename_component(pkg_dir ${pkg_dir} DIRECTORY)
      list(APPEND defs ${pkg_defs})
      if(role STREQUAL "EXTERNAL")
        list(APPEND args --external ${pkg_dir})
        continue()
      endif()
      list(APPEND args --package ${pkg_dir})
      set(srcs ${out}/src/${pkg}/register.cc)
      foreach(def ${pkg_defs})
        get_filename_component(name ${def} NAME_WE)
        get_filename_component(ext ${def} EXT)
        if(ext STREQUAL ".msg")
          set(units msg/${name})
        else()
          set(units srv/${name} srv/${name}_Request srv/${name}_Response)
        endif()
        foreach(unit ${units})
          list(APPEND srcs ${out}/src/${pkg}/${unit}.cc)
          list(APPEND outputs ${out}/include/${pkg}/${unit}.h)
        endforeach()
      endforeach()
      set(srcs_${pkg} ${srcs})
      list(APPEND outputs ${srcs})
    endforeach()
  endforeach()
  foreach(client ${ARG_CLIENTS})
    list(APPEND args --client ${client})
  endforeach()
  if(ARG_AGGREGATE)
    list(APPEND args --aggregate)
    list(APPEND outputs ${out}/src/ros_types.cc)
  endif()
  if(ARG_TEST_SUPPORT)
    list(APPEND args --test-support)
    list(APPEND outputs ${out}/test_support/ros_types_table.cc ${out}/test_support/ros_types_table.h)
    set(${ARG_TEST_SUPPORT} ${out}/test_support/ros_types_table.cc PARENT_SCOPE)
  endif()

  # Files are rewritten only when their content changes (restat), so editing one definition
  # recompiles only the units that it changes.
  set(stamp ${out}/bindings.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    BYPRODUCTS ${outputs}
    COMMAND /usr/bin/python3 ${generator} ${args} --stamp ${stamp}
    DEPENDS ${generator} ${defs}
    COMMENT "C++ bindings of ${ARG_PACKAGES}"
    VERBATIM)
  add_custom_target(${ARG_NAME}_generate DEPENDS ${stamp})

  if(ARG_AGGREGATE)
    add_library(tarnwick_ros_types STATIC ${out}/src/ros_types.cc)
    add_dependencies(tarnwick_ros_types ${ARG_NAME}_generate)
    target_compile_options(tarnwick_ros_types PRIVATE ${TARNWICK_WARNINGS})
  endif()
  foreach(pkg ${ARG_PACKAGES})
    set(lib tarnwick_ros_${pkg})
    add_library(${lib} STATIC ${srcs_${pkg}})
    add_dependencies(${lib} ${ARG_NAME}_generate)
    target_include_directories(${lib} PUBLIC ${out}/include)
    target_link_libraries(${lib} PUBLIC tarnwick_ros_runtime
      ${pkg}__rosidl_generator_c ${pkg}__rosidl_typesupport_c)
    get_property(deps GLOBAL PROPERTY HUMBLE_MSGS_${pkg}_DEPS)
    foreach(dep ${deps})
      target_link_libraries(${lib} PUBLIC tarnwick_ros_${dep})
    endforeach()
    # Our generator's code keeps our warnings. C structs may name members like C++ operator
    # names (and, or, not ...), which are plain identifiers only under -fno-operator-names.
    target_compile_options(${lib} PRIVATE ${TARNWICK_WARNINGS} -fno-operator-names)
    # Hundreds of small units: compile them in batches to keep builds short on two cores.
    tarnwick_batch(${lib} 20 GENERATED)
    if(ARG_AGGREGATE)
      target_link_libraries(tarnwick_ros_types PUBLIC ${lib})
    endif()
  endforeach()
endfunction()

tarnwick_ros_bindings(
  NAME tarnwick_ros_bindings
  OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/bindings
  PACKAGES ${HUMBLE_MSGS_PACKAGES}
  # The services that the ROS bridge calls get typed clients.
  CLIENTS korvelin_protocol/TaskCenterSrv
          korvelin_protocol/DataCenterSrv
          korvelin_protocol/LiftControlSrv
          korvelin_mapping_ros_msgs/GetMap
          korvelin_mapping_ros_msgs/PostProcess
          korvelin_mapping_ros_msgs/GenNarrowCorridor
  AGGREGATE
  TEST_SUPPORT test_support_source)
set_property(GLOBAL PROPERTY TARNWICK_ROS_TEST_SUPPORT_SOURCE ${test_support_source})
