# `make install` (cmake --install, DESTDIR honoured): the programs, driver
# modules, Lua scripts, browser application, translations and systemd units
# where the configuration's built-in defaults look for them, and the
# installed configurations in /etc/quintovale unless a file of that name is
# there already (an administrator's own is never replaced).

install(TARGETS tessel LIBRARY DESTINATION ${QV_DB_DRIVER_DIR} NAMELINK_SKIP)
install(TARGETS quintovale qvpolicyd qvbackup qvlogparse qvsam RUNTIME DESTINATION /usr/sbin)
install(TARGETS qvdbbackup qvlua RUNTIME DESTINATION /usr/bin)
# libexec_path and its tls/ (the certificate modules).
install(TARGETS qvterm RUNTIME DESTINATION ${QV_DB_DRIVER_DIR})
install(TARGETS certwright.vevi RUNTIME DESTINATION ${QV_DB_DRIVER_DIR}/tls)
# The agent's scripts: lua/ below library_path.
file(GLOB _qv_install_lua CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/quintovale/lua/*.lua)
install(FILES ${_qv_install_lua} DESTINATION ${QV_DB_DRIVER_DIR}/lua)
# resource_path and locale_path.
install(FILES ${QV_RES_DIR}/qv.res ${QV_RES_DIR}/sbom-backend.json DESTINATION /usr/share/quintovale)
install(DIRECTORY ${QV_RES_DIR}/locale/ DESTINATION /usr/share/locale)

set(_qv_units ${PROJECT_SOURCE_DIR}/quintovale/conf/systemd)
install(FILES ${_qv_units}/quintovale.service ${_qv_units}/qvpolicyd.service ${_qv_units}/qvbackup.service
              ${_qv_units}/qvlogparse.service ${_qv_units}/qvsam.service
        DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/quintovale/conf/installed/sysusers.conf DESTINATION /usr/lib/sysusers.d
        RENAME quintovale.conf)
foreach(_qv_conf quintovale.conf qvpolicyd.conf qvlogparse.conf)
  set(_qv_src ${PROJECT_SOURCE_DIR}/quintovale/conf/installed/${_qv_conf})
  install(CODE "
    set(_to \"\$ENV{DESTDIR}/etc/quintovale/${_qv_conf}\")
    if(EXISTS \"\${_to}\")
      message(STATUS \"Kept: \${_to}\")
    else()
      file(INSTALL \"${_qv_src}\" DESTINATION /etc/quintovale FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
    endif()")
endforeach()
