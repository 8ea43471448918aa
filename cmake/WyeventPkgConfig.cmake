# pkg-config files written when they are installed, so that they hold the
# prefix the files really go to (also with `cmake --install --prefix`), as
# absolute paths. With WYEVENT_RELOCATABLE_PKGCONFIG the prefix is instead
# found from the file's own place (${pcfiledir}).
#
# wyevent_install_pkgconfig(TEMPLATE NAME [VAR VALUE]...) installs NAME.pc,
# made from TEMPLATE with @prefix@, @libdir@, @includedir@, the project's
# @PROJECT_VERSION@ and @PROJECT_DESCRIPTION@ and each VAR given.
option(WYEVENT_RELOCATABLE_PKGCONFIG "pkg-config files find their prefix from their own place" OFF)
set(WYEVENT_PKGCONFIG_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/WyeventPkgConfigWrite.cmake)

function(wyevent_install_pkgconfig template name)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc.installed)
  set(vars PROJECT_VERSION PROJECT_DESCRIPTION CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR
           WYEVENT_RELOCATABLE_PKGCONFIG)
  set(code "")
  foreach(var IN LISTS vars)
    string(APPEND code "set(${var} [==[${${var}}]==])\n")
  endforeach()
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest var value)
    string(APPEND code "set(${var} [==[${value}]==])\n")
  endwhile()
  string(APPEND code "set(pc_template [==[${template}]==])\nset(pc_out [==[${out}]==])\n")
  install(CODE "${code}include([==[${WYEVENT_PKGCONFIG_SCRIPT}]==])" COMPONENT Development)
  install(FILES ${out} RENAME ${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT Development)
endfunction()
