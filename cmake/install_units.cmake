# Installs the systemd units of contrib/systemd with ExecStart pointing at the installed
# program: the files name /usr/local/bin/varno, the place a hand-built copy goes; a package puts
# it under its own prefix. Run by `cmake --install` and by cpack (with DESTDIR, so that
# CMAKE_INSTALL_PREFIX is the prefix the package installs to). Expects VARNO_SOURCE_DIR from the
# install rule before it.
set(bindir "${CMAKE_INSTALL_PREFIX}/bin")
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd")
# The relay runs as a system service; the dispatcher and the listeners as the operator's own.
foreach(pair "system;varno-relay.service" "user;varno-dispatcher.service"
             "user;varno-wakeup@.service")
  list(GET pair 0 kind)
  list(GET pair 1 unit)
  file(READ "${VARNO_SOURCE_DIR}/contrib/systemd/${unit}" text)
  string(REPLACE "/usr/local/bin/varno" "${bindir}/varno" text "${text}")
  message(STATUS "Installing: ${root}/${kind}/${unit}")
  file(MAKE_DIRECTORY "${root}/${kind}")
  file(WRITE "${root}/${kind}/${unit}" "${text}")
endforeach()
