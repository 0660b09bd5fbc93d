# What `cmake --install` puts where. The service program and the renderer library stay side by
# side (the program loads the library from its own directory) in libexec/quorvane; sbin holds a
# link to the program and the settings tool; the server stand-in goes to bin. The unit is written
# with the installed program in ExecStart; `qvn32svc /install` writes the one systemd uses.
include(GNUInstallDirs)

set(QV_PROGRAM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/quorvane)

install(TARGETS qvn32svc RUNTIME DESTINATION ${QV_PROGRAM_DIR})
if(TARGET QVView)
  install(TARGETS QVView LIBRARY DESTINATION ${QV_PROGRAM_DIR})
endif()
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  file(CREATE_LINK \"../${QV_PROGRAM_DIR}/qvn32svc\"
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/qvn32svc\" SYMBOLIC)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/qvn32svc\")
")

foreach(tool qvreg)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  endif()
endforeach()
if(TARGET qvserver)
  install(TARGETS qvserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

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
install(FILES ${CMAKE_SOURCE_DIR}/doc/man/qvserver.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
