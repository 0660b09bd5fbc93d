# What `cmake --install` puts where. The service program and the renderer library stay side by
# side (the program loads the library from its own directory) in libexec/quorvane; sbin holds a
# link to the program and the settings tool; the server stand-in goes to bin. The unit is written
# with the installed program in ExecStart; `qvn32svc /install` writes the one systemd uses.
# The desktop side lives there too: the desktop program, the in-process library and the ICA
# plug-in find each other and the renderer in that directory; bin holds a link to the desktop
# program and the settings launcher, the library directory links to the two libraries for hosts
# that load them by name. The desktop program has a menu entry, an autostart entry (started when
# the user logs on), its icon and a manual page; so has each program installed into bin and sbin.
include(GNUInstallDirs)

set(QV_PROGRAM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/quorvane)

install(TARGETS qvn32svc RUNTIME DESTINATION ${QV_PROGRAM_DIR})
if(TARGET QVView)
  install(TARGETS QVView LIBRARY DESTINATION ${QV_PROGRAM_DIR})
endif()
# The print-ticket provider, and the print-ticket library with its packed printer definitions.
if(TARGET prntvpt)
  install(TARGETS prntvpt LIBRARY DESTINATION ${QV_PROGRAM_DIR})
endif()
if(TARGET RERaduzAdozud)
  install(TARGETS RERaduzAdozud LIBRARY DESTINATION ${QV_PROGRAM_DIR})
  foreach(suffix XML_DATA XML_VERSION version)
    install(FILES ${CMAKE_BINARY_DIR}/bin/libRERaduzAdozud.so.${suffix} DESTINATION ${QV_PROGRAM_DIR})
  endforeach()
endif()
# A link in `dir` (relative to the prefix) to `file` of the program directory.
function(qv_install_link dir file)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}\")
    file(RELATIVE_PATH target \"\${CMAKE_INSTALL_PREFIX}/${dir}\" \"\${CMAKE_INSTALL_PREFIX}/${QV_PROGRAM_DIR}/${file}\")
    file(CREATE_LINK \"\${target}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/${file}\" SYMBOLIC)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/${file}\")
  ")
endfunction()
qv_install_link(${CMAKE_INSTALL_SBINDIR} qvn32svc)

if(TARGET qvnclnt32)
  install(TARGETS qvnclnt32 RUNTIME DESTINATION ${QV_PROGRAM_DIR})
  qv_install_link(${CMAKE_INSTALL_BINDIR} qvnclnt32)
  # The menu entry and the autostart entry start the installed program.
  set(QV_DESKTOP_TEMPLATE_FILE ${CMAKE_SOURCE_DIR}/desktop/data/qvnclnt32.desktop.in)
  install(CODE "
    file(READ \"${QV_DESKTOP_TEMPLATE_FILE}\" entry)
    string(REPLACE \"@PROGRAM@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/qvnclnt32\" entry \"\${entry}\")
    # The prefix /usr keeps its configuration in /etc, where the desktops read autostart entries.
    set(config \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(config \"/etc\")
    endif()
    foreach(target \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\" \"\${config}/xdg/autostart\")
      set(target \"\$ENV{DESTDIR}\${target}/qvnclnt32.desktop\")
      file(WRITE \"\${target}\" \"\${entry}\")
      message(STATUS \"Installing: \${target}\")
    endforeach()
  ")
  install(FILES ${CMAKE_SOURCE_DIR}/desktop/data/qvnclnt32.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${CMAKE_SOURCE_DIR}/doc/man/qvnclnt32.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
foreach(library QVClnt QVClnICA)
  if(TARGET ${library})
    install(TARGETS ${library} LIBRARY DESTINATION ${QV_PROGRAM_DIR})
    qv_install_link(${CMAKE_INSTALL_LIBDIR} lib${library}.so)
  endif()
endforeach()

foreach(tool qvreg)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  endif()
endforeach()
foreach(tool qvserver qvcsetup)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${CMAKE_SOURCE_DIR}/doc/man/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

# The unit as /install writes it for the service's own account on port 4000.
set(QV_UNIT_TEMPLATE_FILE ${CMAKE_SOURCE_DIR}/app/service/Qvn32svc.service.in)
install(CODE "
  file(READ \"${QV_UNIT_TEMPLATE_FILE}\" unit)
  string(REPLACE \"@PROGRAM@\" \"\${CMAKE_INSTALL_PREFIX}/${QV_PROGRAM_DIR}/qvn32svc\" unit \"\${unit}\")
  string(REPLACE \"@ACCOUNT@\" \"User=quorvane\nGroup=lp\" unit \"\${unit}\")
  string(REPLACE \"@CAPABILITIES@\" \"CapabilityBoundingSet=\nAmbientCapabilities=\nPrivateUsers=yes\" unit \"\${unit}\")
  set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/quorvane/Qvn32svc.service\")
  file(WRITE \"\${target}\" \"\${unit}\")
  message(STATUS \"Installing: \${target}\")
")

install(FILES ${CMAKE_SOURCE_DIR}/doc/man/qvn32svc.8 ${CMAKE_SOURCE_DIR}/doc/man/qvreg.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
