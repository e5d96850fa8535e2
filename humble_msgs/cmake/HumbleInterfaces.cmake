# C generation of ROS interface packages with Debian's rosidl generators.
#
# humble_interface_package(PKG [DEPS pkg...]) globs PKG/msg/*.msg and PKG/srv/*.srv (a new
# definition file is picked up by the next build) and builds three shared libraries:
#   PKG__rosidl_generator_c                  C structs and their functions (create, destroy,
#                                            init, fini, are_equal, copy, sequences)
#   PKG__rosidl_typesupport_introspection_c  introspection type supports (MessageMembers)
#   PKG__rosidl_typesupport_c                rosidl_typesupport_c__get_{message,service}_type_
#                                            support_handle__PKG__* returning those handles
# Headers are included as "PKG/msg/type_name.h" (and "PKG/srv/...").
#
# After the call, for the bindings generator:
#   HUMBLE_MSGS_PACKAGES                  packages in dependency order
#   HUMBLE_MSGS_<PKG>_DEFINITIONS         absolute paths of the package's definition files
#   HUMBLE_MSGS_<PKG>_DEPS                its direct dependencies
#   HUMBLE_MSGS_C_INCLUDE_DIR             root of the generated C headers
# (also as global properties of the same names, readable from any directory).

include(/usr/share/rosidl_cmake/cmake/string_camel_case_to_lower_case_underscore.cmake)

set(HUMBLE_PYTHON /usr/bin/python3)
set(HUMBLE_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/rosidl_generate_c.py)
set(HUMBLE_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/rosidl_c)
set(HUMBLE_IDL_DIR ${CMAKE_CURRENT_BINARY_DIR}/rosidl_idl)
set(HUMBLE_MSGS_C_INCLUDE_DIR ${HUMBLE_GEN_DIR})
set_property(GLOBAL PROPERTY HUMBLE_MSGS_C_INCLUDE_DIR ${HUMBLE_GEN_DIR})
file(MAKE_DIRECTORY ${HUMBLE_GEN_DIR})

# The rosidl runtime and rcutils as Debian installs them; their own CMake configs need ament.
find_path(HUMBLE_ROSIDL_RUNTIME_INCLUDE rosidl_runtime_c/message_type_support_struct.h
  PATH_SUFFIXES rosidl_runtime_c REQUIRED)
find_path(HUMBLE_ROSIDL_INTERFACE_INCLUDE rosidl_typesupport_interface/macros.h
  PATH_SUFFIXES rosidl_typesupport_interface REQUIRED)
find_path(HUMBLE_INTROSPECTION_INCLUDE rosidl_typesupport_introspection_c/message_introspection.h
  PATH_SUFFIXES rosidl_typesupport_introspection_c REQUIRED)
find_path(HUMBLE_RCUTILS_INCLUDE rcutils/allocator.h PATH_SUFFIXES rcutils REQUIRED)
find_library(HUMBLE_ROSIDL_RUNTIME_LIB rosidl_runtime_c REQUIRED)
find_library(HUMBLE_RCUTILS_LIB rcutils REQUIRED)
find_library(HUMBLE_INTROSPECTION_IDENTIFIER_LIB
  NAMES librosidl_typesupport_introspection_c.a rosidl_typesupport_introspection_c REQUIRED)

if(NOT TARGET humble_rosidl_runtime_c)
  add_library(humble_rosidl_runtime_c INTERFACE)
  target_include_directories(humble_rosidl_runtime_c SYSTEM INTERFACE
    ${HUMBLE_ROSIDL_RUNTIME_INCLUDE} ${HUMBLE_ROSIDL_INTERFACE_INCLUDE}
    ${HUMBLE_INTROSPECTION_INCLUDE} ${HUMBLE_RCUTILS_INCLUDE})
  target_link_libraries(humble_rosidl_runtime_c INTERFACE
    ${HUMBLE_ROSIDL_RUNTIME_LIB} ${HUMBLE_RCUTILS_LIB})
endif()

function(humble_interface_package pkg)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${pkg})
  file(GLOB defs CONFIGURE_DEPENDS RELATIVE ${src} ${src}/msg/*.msg ${src}/srv/*.srv)
  list(SORT defs)
  if(NOT defs)
    message(FATAL_ERROR "interface package ${pkg} has no definitions under ${src}")
  endif()

  set(out ${HUMBLE_GEN_DIR}/${pkg})
  set(headers ${out}/msg/rosidl_generator_c__visibility_control.h
              ${out}/msg/rosidl_typesupport_introspection_c__visibility_control.h)
  set(functions_c)
  set(introspection_c)
  set(abs_defs)
  foreach(def ${defs})
    get_filename_component(sub ${def} DIRECTORY)
    get_filename_component(name ${def} NAME_WE)
    string_camel_case_to_lower_case_underscore(${name} stem)
    list(APPEND headers
      ${out}/${sub}/${stem}.h
      ${out}/${sub}/detail/${stem}__functions.h
      ${out}/${sub}/detail/${stem}__struct.h
      ${out}/${sub}/detail/${stem}__type_support.h
      ${out}/${sub}/detail/${stem}__rosidl_typesupport_introspection_c.h)
    list(APPEND functions_c ${out}/${sub}/detail/${stem}__functions.c)
    list(APPEND introspection_c ${out}/${sub}/detail/${stem}__type_support.c)
    list(APPEND abs_defs ${src}/${def})
  endforeach()
  set(shim_c ${out}/${pkg}__rosidl_typesupport_c.c)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${pkg}.rosidl_c.stamp)

  # Files are byproducts rewritten only on change (restat), so editing one definition
  # recompiles only what it generates.
  add_custom_command(
    OUTPUT ${stamp}
    BYPRODUCTS ${headers} ${functions_c} ${introspection_c} ${shim_c}
    COMMAND ${HUMBLE_PYTHON} ${HUMBLE_GENERATOR}
            --package ${pkg} --source-dir ${src} --output-dir ${HUMBLE_GEN_DIR}
            --idl-dir ${HUMBLE_IDL_DIR} --stamp ${stamp} ${defs}
    DEPENDS ${HUMBLE_GENERATOR} ${abs_defs}
    WORKING_DIRECTORY ${src}
    COMMENT "rosidl C generation of ${pkg}"
    VERBATIM)
  add_custom_target(${pkg}__rosidl_generate DEPENDS ${stamp})

  set(gen ${pkg}__rosidl_generator_c)
  set(intro ${pkg}__rosidl_typesupport_introspection_c)
  set(shim ${pkg}__rosidl_typesupport_c)

  add_library(${gen} SHARED ${functions_c} ${headers})
  target_include_directories(${gen} SYSTEM PUBLIC ${HUMBLE_GEN_DIR})
  target_link_libraries(${gen} PUBLIC humble_rosidl_runtime_c)
  target_compile_definitions(${gen} PRIVATE ROSIDL_GENERATOR_C_BUILDING_DLL_${pkg})

  add_library(${intro} SHARED ${introspection_c})
  target_link_libraries(${intro} PUBLIC ${gen} PRIVATE ${HUMBLE_INTROSPECTION_IDENTIFIER_LIB})
  target_compile_definitions(${intro} PRIVATE ROSIDL_TYPESUPPORT_INTROSPECTION_C_BUILDING_DLL_${pkg})

  add_library(${shim} SHARED ${shim_c})
  target_link_libraries(${shim} PUBLIC ${intro})

  foreach(dep ${ARG_DEPS})
    target_link_libraries(${gen} PUBLIC ${dep}__rosidl_generator_c)
    target_link_libraries(${intro} PUBLIC ${dep}__rosidl_typesupport_introspection_c)
    target_link_libraries(${shim} PUBLIC ${dep}__rosidl_typesupport_c)
    add_dependencies(${pkg}__rosidl_generate ${dep}__rosidl_generate)
  endforeach()

  foreach(t ${gen} ${intro} ${shim})
    add_dependencies(${t} ${pkg}__rosidl_generate)
    # Generated code: not ours to keep warning-free.
    target_compile_options(${t} PRIVATE -w)
    set_target_properties(${t} PROPERTIES C_STANDARD 11)
  endforeach()
  # Many small files: build them in batches. The typesupport_c shim declares its own
  # prototypes; nothing to batch.
  tarnwick_batch(${gen} 24 GENERATED)
  tarnwick_batch(${intro} 24 GENERATED)

  set(HUMBLE_MSGS_${pkg}_DEFINITIONS ${abs_defs} PARENT_SCOPE)
  set(HUMBLE_MSGS_${pkg}_DEPS ${ARG_DEPS} PARENT_SCOPE)
  set_property(GLOBAL PROPERTY HUMBLE_MSGS_${pkg}_DEFINITIONS ${abs_defs})
  set_property(GLOBAL PROPERTY HUMBLE_MSGS_${pkg}_DEPS ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY HUMBLE_MSGS_PACKAGES ${pkg})
  get_property(pkgs GLOBAL PROPERTY HUMBLE_MSGS_PACKAGES)
  set(HUMBLE_MSGS_PACKAGES ${pkgs} PARENT_SCOPE)
endfunction()

# humble_c_type_table(TARGET): a static library with the table of humble_c_types.h over every
# package declared so far (regenerated when definition files come or go).
function(humble_c_type_table target)
  set(includes "")
  set(msg_rows "")
  set(srv_rows "")
  foreach(pkg ${HUMBLE_MSGS_PACKAGES})
    foreach(def ${HUMBLE_MSGS_${pkg}_DEFINITIONS})
      get_filename_component(name ${def} NAME_WE)
      get_filename_component(ext ${def} EXT)
      string_camel_case_to_lower_case_underscore(${name} stem)
      if(ext STREQUAL ".msg")
        string(APPEND includes "#include \"${pkg}/msg/${stem}.h\"\n")
        set(types "msg:${name}")
      else()
        string(APPEND includes "#include \"${pkg}/srv/${stem}.h\"\n")
        set(types "srv:${name}_Request" "srv:${name}_Response")
        string(APPEND srv_rows
          "  {\"${pkg}/srv/${name}\", [] { return ROSIDL_GET_SRV_TYPE_SUPPORT(${pkg}, srv, ${name}); },\n"
          "   \"${pkg}/srv/${name}_Request\", \"${pkg}/srv/${name}_Response\"},\n")
      endif()
      foreach(t ${types})
        string(REPLACE ":" ";" parts ${t})
        list(GET parts 0 sub)
        list(GET parts 1 type)
        set(c ${pkg}__${sub}__${type})
        string(APPEND msg_rows
          "  {\"${pkg}/${sub}/${type}\", [] { return ROSIDL_GET_MSG_TYPE_SUPPORT(${pkg}, ${sub}, ${type}); },\n"
          "   [] { return static_cast<void*>(${c}__create()); },\n"
          "   [](void* m) { ${c}__destroy(static_cast<${c}*>(m)); },\n"
          "   [](const void* a, const void* b) { return ${c}__are_equal(static_cast<const ${c}*>(a), static_cast<const ${c}*>(b)); }},\n")
      endforeach()
    endforeach()
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cc)
  file(CONFIGURE OUTPUT ${out} CONTENT [=[
// Generated by humble_c_type_table(); see humble_c_types.h.
#include "humble_c_types.h"

#include <rosidl_runtime_c/message_type_support_struct.h>
#include <rosidl_runtime_c/service_type_support_struct.h>

extern "C" {
@includes@}

namespace tarn::humble {
namespace {
const HumbleMessageType kMessages[] = {
@msg_rows@};
const HumbleServiceType kServices[] = {
@srv_rows@  {nullptr, nullptr, nullptr, nullptr},
};
}  // namespace

std::span<const HumbleMessageType> HumbleMessageTypes() { return kMessages; }
std::span<const HumbleServiceType> HumbleServiceTypes() {
  return std::span<const HumbleServiceType>(kServices, std::size(kServices) - 1);
}

const HumbleMessageType* FindHumbleMessageType(std::string_view name) {
  for (const auto& t : kMessages) {
    std::string_view n = t.name;
    if (n == name) return &t;
    // "pkg/Type" for "pkg/msg/Type"
    const size_t slash = n.find('/');
    if (n.substr(slash, 5) == "/msg/" && name.size() + 4 == n.size() &&
        name.substr(0, slash) == n.substr(0, slash) && name.substr(slash) == n.substr(slash + 4)) {
      return &t;
    }
  }
  return nullptr;
}

const HumbleServiceType* FindHumbleServiceType(std::string_view name) {
  for (const auto& t : HumbleServiceTypes()) {
    std::string_view n = t.name;
    if (n == name) return &t;
    const size_t slash = n.find('/');
    if (name.size() + 4 == n.size() && name.substr(0, slash) == n.substr(0, slash) &&
        name.substr(slash) == n.substr(slash + 4)) {
      return &t;
    }
  }
  return nullptr;
}

}  // namespace tarn::humble
]=] @ONLY)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  target_link_libraries(${target} PUBLIC humble_msgs_c)
  target_compile_options(${target} PRIVATE -w)
endfunction()
