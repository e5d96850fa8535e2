# tarnwick_library(NAME SOURCES... [PUBLIC_DEPS ...] [DEPS ...]): one library of our own code,
# warnings on. PUBLIC_DEPS are what its public headers include; DEPS only its own sources.
function(tarnwick_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TARNWICK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# tarnwick_test(NAME SOURCES... DEPS ... [LABELS ...]): a GoogleTest binary registered with CTest,
# named <test folder>[_<group>]_tests.
function(tarnwick_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TARNWICK_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  include(GoogleTest)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}."
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# _tarnwick_write_batches(OUT NAME SIZE HEAD ENTRY...): writes the entries (each a piece of C++
# naming one source) into batch files of SIZE entries under <binary dir>/NAME_batches/, each
# opening with HEAD; OUT gets the batch files. A batch names its sources by a path relative to an
# include directory, so its text is the same in every checkout and the compiler cache matches
# across them (CMake's own unity files name absolute paths).
function(_tarnwick_write_batches out name size head)
  set(batches)
  set(batch "")
  set(count 0)
  set(left ${ARGC})
  math(EXPR left "${left} - 4")
  foreach(entry IN LISTS ARGN)
    string(APPEND batch "${entry}")
    math(EXPR count "${count} + 1")
    math(EXPR left "${left} - 1")
    if(count EQUAL size OR left EQUAL 0)
      list(LENGTH batches n)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_batches/batch_${n}.cc)
      file(CONFIGURE OUTPUT ${file} @ONLY CONTENT "${head}${batch}")
      list(APPEND batches ${file})
      set(batch "")
      set(count 0)
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# tarnwick_batch(TARGET SIZE): compiles the target's own .cc files in batches of SIZE. For
# targets whose files are small beside the schema and gRPC headers each of them parses: a batch
# parses them once. The files are named relative to src/ or tests/, both include directories
# of our targets; a file of one batch must not clash with another's file-local names.
function(tarnwick_batch target size)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(ccs)
  set(entries)
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cc$")
      continue()
    endif()
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${dir})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(NOT rel MATCHES "^(src|tests)/(.*)$")
      continue()
    endif()
    set(path ${CMAKE_MATCH_2})
    # Quoted includes search src/ before tests/: the path must name one file only.
    if(CMAKE_MATCH_1 STREQUAL "tests" AND EXISTS ${PROJECT_SOURCE_DIR}/src/${path})
      message(FATAL_ERROR "tarnwick_batch: ${rel} is also src/${path}")
    endif()
    list(APPEND ccs ${src})
    list(APPEND entries "#include \"${path}\"\n")
  endforeach()
  _tarnwick_write_batches(batches ${target} ${size} "" ${entries})
  set_source_files_properties(${ccs} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batches})
endfunction()

# tarnwick_proto_library(NAME PROTOS a.proto... [GRPC_PROTOS s.proto...] [DEPS ...] [ROOT dir])
# Generates C++ from .proto files (paths relative to ROOT, default schema/) into one shared
# library, compiled once. Shared, so every descriptor registers itself when the library loads.
# GRPC_PROTOS also get service stubs.
set(TARNWICK_GEN_DIR ${PROJECT_BINARY_DIR}/gen)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
function(tarnwick_proto_library name)
  cmake_parse_arguments(ARG "" "ROOT" "PROTOS;GRPC_PROTOS;DEPS" ${ARGN})
  if(NOT ARG_ROOT)
    set(ARG_ROOT ${PROJECT_SOURCE_DIR}/schema)
  endif()
  set(srcs)
  foreach(proto ${ARG_PROTOS} ${ARG_GRPC_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" base ${proto})
    set(outs ${TARNWICK_GEN_DIR}/${base}.pb.cc ${TARNWICK_GEN_DIR}/${base}.pb.h)
    set(grpc_args)
    if(proto IN_LIST ARG_GRPC_PROTOS)
      list(APPEND outs ${TARNWICK_GEN_DIR}/${base}.grpc.pb.cc ${TARNWICK_GEN_DIR}/${base}.grpc.pb.h)
      set(grpc_args --grpc_out=${TARNWICK_GEN_DIR} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${TARNWICK_GEN_DIR}
      COMMAND protobuf::protoc
              --proto_path=${ARG_ROOT}
              --proto_path=${PROJECT_SOURCE_DIR}/schema
              --proto_path=/usr/share/grpc-proto
              --proto_path=${Protobuf_INCLUDE_DIR}
              --cpp_out=${TARNWICK_GEN_DIR} ${grpc_args}
              ${ARG_ROOT}/${proto}
      DEPENDS ${ARG_ROOT}/${proto} protobuf::protoc
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND srcs ${outs})
  endforeach()
  # Most of a generated file's compile time is the protobuf and gRPC headers it parses: compiled
  # in batches of 16, they are parsed once a batch. A batch names its files by their path under
  # the generated directory, so its text is the same in every checkout and the compiler cache
  # matches across them. protoc gives two file-level tables the same name in every file: each
  # file gets them renamed apart (after the header that names a field so).
  set(ccs ${srcs})
  list(FILTER ccs INCLUDE REGEX "\\.cc$")
  set(entries)
  foreach(cc IN LISTS ccs)
    file(RELATIVE_PATH rel ${TARNWICK_GEN_DIR} ${cc})
    string(MAKE_C_IDENTIFIER "${rel}" id)
    list(APPEND entries "#define schemas schemas_${id}\n#define file_default_instances file_default_instances_${id}\n#include \"${rel}\"\n#undef schemas\n#undef file_default_instances\n")
  endforeach()
  _tarnwick_write_batches(batches ${name} 16
    "#include <google/protobuf/generated_message_reflection.h>\n" ${entries})
  set_source_files_properties(${ccs} PROPERTIES HEADER_FILE_ONLY ON)
  add_library(${name} SHARED ${srcs} ${batches})
  target_include_directories(${name} SYSTEM PUBLIC ${TARNWICK_GEN_DIR})
  # Generated message code is bulky and off the hot paths: -O1 without debug information builds
  # it in about 40% of the time (its functions keep their symbols in backtraces).
  target_compile_options(${name} PRIVATE -w "$<$<NOT:$<CONFIG:Debug>>:-O1;-g0>")
  if(TARNWICK_TSAN)
    # Mixed with uninstrumented protobuf code, our instrumented code crashed in inlined map code.
    target_compile_options(${name} PRIVATE -fsanitize=thread)
  endif()
  if(TARNWICK_FUZZ)
    # Nor is it what the fuzzers test: built without coverage and sanitizers.
    target_compile_options(${name} PRIVATE -fno-sanitize=all -g0)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} protobuf::libprotobuf)
  if(ARG_GRPC_PROTOS)
    target_link_libraries(${name} PUBLIC PkgConfig::GRPCPP)
  endif()
endfunction()
