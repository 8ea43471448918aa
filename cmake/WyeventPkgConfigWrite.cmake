# Run at install time by wyevent_install_pkgconfig (WyeventPkgConfig.cmake):
# writes pc_out from pc_template for the prefix being installed to.
set(libdir "${CMAKE_INSTALL_LIBDIR}")
set(includedir "${CMAKE_INSTALL_INCLUDEDIR}")
if(NOT IS_ABSOLUTE "${libdir}")
  set(libdir "\${prefix}/${libdir}")
endif()
if(NOT IS_ABSOLUTE "${includedir}")
  set(includedir "\${prefix}/${includedir}")
endif()
if(WYEVENT_RELOCATABLE_PKGCONFIG)
  file(RELATIVE_PATH up "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig"
       "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(prefix "\${pcfiledir}/${up}")
else()
  set(prefix "${CMAKE_INSTALL_PREFIX}")
endif()
configure_file("${pc_template}" "${pc_out}" @ONLY)
