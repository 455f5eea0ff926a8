# The hardening Debian's dpkg-buildflags gives (hardening=+all's stack protector, fortified libc
# calls, full RELRO with immediate binding), set once for every target: the module, the tools
# and the plugin alike. None of these flags touches float code generation, so the module's bits
# stay as they are (tests/golden.txt, tools/check-float-flags).
include_guard(GLOBAL)

add_compile_options(-fstack-protector-strong)

# _FORTIFY_SOURCE works only with optimisation and fights the sanitizers' own interceptors; level
# 3 (sizes known only at run time) needs GCC 12 or Clang 16.
if(NOT QUINDLE_SANITIZE)
  set(_quindle_fortify 2)
  if((CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
     OR (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND
         CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16))
    set(_quindle_fortify 3)
  endif()
  # A distribution's compiler may define its own level already: ours replaces it.
  add_compile_options(
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${_quindle_fortify}>")
endif()

# Read-only relocations, resolved at load time (BIND_NOW): executables, libraries and modules.
add_link_options(-Wl,-z,relro,-z,now)
