# The module's sources and compile discipline, shared by the root build, the benchmarks and the
# stand-alone fuzz build. The output is specified to the bit: no contraction into fused
# multiply-adds, no fast-math, and no target flags that would bring either in.
if(NOT TARGET quindle_exact_float)
  get_filename_component(_quindle_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  set(QUINDLE_MODULE_SOURCES ${_quindle_root}/interface/quindle.cpp
      ${_quindle_root}/interface/params.cpp ${_quindle_root}/chain/process.cpp)

  # For every target that compiles the chain's code or a formula compared with it bit for bit.
  add_library(quindle_exact_float INTERFACE)
  target_compile_options(quindle_exact_float INTERFACE -ffp-contract=off -fno-fast-math)

  # The chain's portable forms of its SSE2 code (the exact round, the nearest step), compiled
  # instead of it where the compiler offers no SSE2; CI builds them this way on x86-64 too, so
  # they are tested and cannot rot.
  option(QUINDLE_PORTABLE_FORMS "Compile the module's portable forms instead of its SSE2 code" OFF)
  if(QUINDLE_PORTABLE_FORMS)
    target_compile_options(quindle_exact_float INTERFACE -U__SSE2__)
  endif()

  # The module's own objects: only the entry points visible, nothing thrown across the C boundary.
  add_library(quindle_module_flags INTERFACE)
  target_compile_options(quindle_module_flags INTERFACE -fvisibility=hidden
    -fvisibility-inlines-hidden -fno-exceptions -fno-rtti)
  target_link_libraries(quindle_module_flags INTERFACE quindle_exact_float)
endif()
