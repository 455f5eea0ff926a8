# Run by cmake --install (install(CODE) in CMakeLists.txt): writes the .pc files for the prefix
# actually installed to, which `cmake --install --prefix P` may change after configuring.
# In: PC_SOURCE_DIR, PC_BINARY_DIR, PC_LIBDIR_REL, PC_INCLUDEDIR_REL, PC_LV2DIR_REL,
#     PROJECT_VERSION, PROJECT_VERSION_MAJOR, PC_DL_LIBS; CMAKE_INSTALL_PREFIX from the install.
foreach(kind LIBDIR INCLUDEDIR LV2DIR)
  if(IS_ABSOLUTE "${PC_${kind}_REL}")
    set(PC_${kind} "${PC_${kind}_REL}")
  else()
    set(PC_${kind} "${CMAKE_INSTALL_PREFIX}/${PC_${kind}_REL}")
  endif()
endforeach()
set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(pc quindle quindle-loader quindle-batch)
  configure_file(${PC_SOURCE_DIR}/${pc}.pc.in ${PC_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
endforeach()
file(INSTALL DESTINATION "${PC_LIBDIR}/pkgconfig" TYPE FILE
  FILES ${PC_BINARY_DIR}/pkgconfig/quindle.pc ${PC_BINARY_DIR}/pkgconfig/quindle-loader.pc
  ${PC_BINARY_DIR}/pkgconfig/quindle-batch.pc)
