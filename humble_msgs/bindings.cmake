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

# The services that the ROS bridge calls get typed clients.
set(TARNWICK_ROS_TYPED_CLIENTS
  korvelin_protocol/TaskCenterSrv
  korvelin_protocol/DataCenterSrv
  korvelin_protocol/LiftControlSrv
  korvelin_mapping_ros_msgs/GetMap
  korvelin_mapping_ros_msgs/PostProcess
  korvelin_mapping_ros_msgs/GenNarrowCorridor)

set(TARNWICK_BINDINGS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/bindings)
set(TARNWICK_BINDINGS_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/bindings)
set(TARNWICK_BINDINGS_GENERATOR ${TARNWICK_BINDINGS_DIR}/generate_bindings.py)

add_library(tarnwick_ros_runtime STATIC
  ${TARNWICK_BINDINGS_DIR}/rosidl/c_convert.cc
  ${TARNWICK_BINDINGS_DIR}/rosidl/message.cc
  ${TARNWICK_BINDINGS_DIR}/rosidl/registry.cc
  ${TARNWICK_BINDINGS_DIR}/rosidl/service_client.cc)
target_include_directories(tarnwick_ros_runtime PUBLIC ${TARNWICK_BINDINGS_DIR} ${PROJECT_SOURCE_DIR}/src)
target_compile_options(tarnwick_ros_runtime PRIVATE ${TARNWICK_WARNINGS})
target_link_libraries(tarnwick_ros_runtime PUBLIC humble_rosidl_runtime_c tarnwick_rcl tarnwick_support)

# The files one run of the generator writes, derived from the definition file names (the
# list changes only when files come or go, which re-runs CMake through the C side's globs).
set(bind_args --output-dir ${TARNWICK_BINDINGS_GEN_DIR} --source-root ${PROJECT_SOURCE_DIR}
              --aggregate --test-support)
set(bind_outputs)
set(bind_defs)
foreach(pkg ${HUMBLE_MSGS_PACKAGES})
  list(APPEND bind_args --package ${CMAKE_CURRENT_SOURCE_DIR}/${pkg})
  set(srcs ${TARNWICK_BINDINGS_GEN_DIR}/src/${pkg}/register.cc)
  set(hdrs)
  foreach(def ${HUMBLE_MSGS_${pkg}_DEFINITIONS})
    get_filename_component(name ${def} NAME_WE)
    get_filename_component(ext ${def} EXT)
    if(ext STREQUAL ".msg")
      set(units msg/${name})
    else()
      set(units srv/${name} srv/${name}_Request srv/${name}_Response)
    endif()
    foreach(unit ${units})
      list(APPEND srcs ${TARNWICK_BINDINGS_GEN_DIR}/src/${pkg}/${unit}.cc)
      list(APPEND hdrs ${TARNWICK_BINDINGS_GEN_DIR}/include/${pkg}/${unit}.h)
    endforeach()
  endforeach()
  set(bind_${pkg}_sources ${srcs})
  list(APPEND bind_outputs ${srcs} ${hdrs})
  list(APPEND bind_defs ${HUMBLE_MSGS_${pkg}_DEFINITIONS})
endforeach()
foreach(client ${TARNWICK_ROS_TYPED_CLIENTS})
  list(APPEND bind_args --client ${client})
endforeach()
set(bind_aggregate ${TARNWICK_BINDINGS_GEN_DIR}/src/ros_types.cc)
set(bind_test_support ${TARNWICK_BINDINGS_GEN_DIR}/test_support/ros_types_table.cc)
list(APPEND bind_outputs ${bind_aggregate} ${bind_test_support}
                         ${TARNWICK_BINDINGS_GEN_DIR}/test_support/ros_types_table.h)
set(bind_stamp ${TARNWICK_BINDINGS_GEN_DIR}/bindings.stamp)

# Files are rewritten only when their content changes (restat), so editing one definition
# recompiles only the units that it changes.
add_custom_command(
  OUTPUT ${bind_stamp}
  BYPRODUCTS ${bind_outputs}
  COMMAND ${HUMBLE_PYTHON} ${TARNWICK_BINDINGS_GENERATOR} ${bind_args} --stamp ${bind_stamp}
  DEPENDS ${TARNWICK_BINDINGS_GENERATOR} ${bind_defs}
  COMMENT "C++ bindings of the ROS interface packages"
  VERBATIM)
add_custom_target(tarnwick_ros_bindings_generate DEPENDS ${bind_stamp})

add_library(tarnwick_ros_types STATIC ${bind_aggregate})
foreach(pkg ${HUMBLE_MSGS_PACKAGES})
  set(lib tarnwick_ros_${pkg})
  add_library(${lib} STATIC ${bind_${pkg}_sources})
  add_dependencies(${lib} tarnwick_ros_bindings_generate)
  target_include_directories(${lib} PUBLIC ${TARNWICK_BINDINGS_GEN_DIR}/include)
  target_link_libraries(${lib} PUBLIC tarnwick_ros_runtime
    ${pkg}__rosidl_generator_c ${pkg}__rosidl_typesupport_c)
  foreach(dep ${HUMBLE_MSGS_${pkg}_DEPS})
    target_link_libraries(${lib} PUBLIC tarnwick_ros_${dep})
  endforeach()
  # Our generator's code keeps our warnings. C structs may name members like C++ operator
  # names (and, or, not ...), which are plain identifiers only under -fno-operator-names.
  target_compile_options(${lib} PRIVATE ${TARNWICK_WARNINGS} -fno-operator-names)
  # Hundreds of small units: compile them in batches to keep builds short on two cores.
  set_target_properties(${lib} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 20)
  target_link_libraries(tarnwick_ros_types PUBLIC ${lib})
endforeach()
add_dependencies(tarnwick_ros_types tarnwick_ros_bindings_generate)
target_compile_options(tarnwick_ros_types PRIVATE ${TARNWICK_WARNINGS})

set_property(GLOBAL PROPERTY TARNWICK_ROS_TEST_SUPPORT_SOURCE ${bind_test_support})
