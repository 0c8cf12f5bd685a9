# Helpers shared by every CMakeLists of the tree.

# tarvik_library(name SOURCES ... [DEPS ...]): one static library per area.
function(tarvik_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC tarvik_pch ${A_DEPS})
  target_precompile_headers(${name} REUSE_FROM tarvik_pch)
endfunction()

# tarvik_test(name SOURCES ... [DEPS ...] [LABELS ...] [SERIAL]): a GoogleTest
# binary whose cases CTest runs one by one (label unit unless told
# otherwise); SERIAL cases run while nothing else does.
function(tarvik_test name)
  cmake_parse_arguments(A "SERIAL" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} tarvik_pch GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM tarvik_pch)
  target_compile_definitions(${name} PRIVATE
    TARVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TARVIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(env "")
  if(NOT A_LABELS STREQUAL "unit")
    # End-to-end tests run the real program.
    set(env "TARVIK_BIN=$<TARGET_FILE:tarvik>")
    add_dependencies(${name} tarvik)
  endif()
  set(serial FALSE)
  if(A_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS "${A_LABELS}" ENVIRONMENT "${env}" RUN_SERIAL ${serial})
endfunction()

# tarvik_embed(target FUNCTION ns::name FILE path): builds a file into the
# program; `std::string_view ns::name()` returns its bytes (followed by a
# NUL that is not part of the view). The assembler's .incbin keeps large
# assets out of the compiler's way.
function(tarvik_embed target)
  cmake_parse_arguments(A "" "FUNCTION;FILE" "" ${ARGN})
  string(REPLACE "::" "_" sym "${A_FUNCTION}")
  string(REGEX MATCH "^(.*)::([^:]+)$" _ "${A_FUNCTION}")
  set(ns "${CMAKE_MATCH_1}")
  set(fn "${CMAKE_MATCH_2}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${sym}.cpp")
  file(WRITE "${out}.in" "// Generated: embeds ${A_FILE}\n#include <string_view>\n"
    "__asm__(\".section .rodata\\n.balign 16\\n.local tarvik_embed_${sym}\\n"
    "tarvik_embed_${sym}:\\n.incbin \\\"${A_FILE}\\\"\\n"
    ".local tarvik_embed_${sym}_end\\ntarvik_embed_${sym}_end:\\n.byte 0\\n.previous\");\n"
    "extern \"C\" const char tarvik_embed_${sym}[], tarvik_embed_${sym}_end[];\n"
    "namespace ${ns} {\nstd::string_view ${fn}() {\n"
    "  return {tarvik_embed_${sym}, static_cast<std::size_t>(tarvik_embed_${sym}_end - tarvik_embed_${sym})};\n}\n}\n")
  configure_file("${out}.in" "${out}" COPYONLY)
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${A_FILE}" SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE "${out}")
endfunction()

# tarvik_embed_files(target FUNCTION ns::name FILES name path [name path ...]):
# builds the files into the program as one set, `const web::StaticFS&
# ns::name()`, each file under its name ("themes/macarons.js").
function(tarvik_embed_files target)
  cmake_parse_arguments(A "" "FUNCTION" "FILES" ${ARGN})
  string(REGEX MATCH "^(.*)::([^:]+)$" _ "${A_FUNCTION}")
  set(ns "${CMAKE_MATCH_1}")
  set(fn "${CMAKE_MATCH_2}")
  set(decls "")
  set(entries "")
  set(i 0)
  set(files ${A_FILES})
  while(files)
    list(POP_FRONT files name path)
    tarvik_embed(${target} FUNCTION ${ns}::embedded_${fn}_${i} FILE ${path})
    string(APPEND decls "std::string_view embedded_${fn}_${i}();\n")
    string(APPEND entries "      {\"${name}\", embedded_${fn}_${i}()},\n")
    math(EXPR i "${i} + 1")
  endwhile()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${fn}_files.cpp")
  file(WRITE "${out}.in" "// Generated: the embedded file set ${A_FUNCTION}\n#include \"web/static_fs.h\"\n"
    "namespace ${ns} {\n${decls}const web::StaticFS& ${fn}() {\n"
    "  static const web::StaticFS files({\n${entries}  });\n  return files;\n}\n}\n")
  configure_file("${out}.in" "${out}" COPYONLY)
  target_sources(${target} PRIVATE "${out}")
endfunction()
