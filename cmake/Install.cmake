# tarnwick_install(): the robot's installation under the prefix (by default /opt/ros/humble, where
# the proxy reads its fallback endpoints file):
#   lib/tarnwick/tarnwick             the proxy, whose libraries are found by its $ORIGIN first
#   lib/tarnwick/lib*.so              the shared libraries of ours it loads (generated schema and
#                                     ROS interface code), kept out of lib/, where ROS's own
#                                     libraries of the same names live
#   share/tarnwick/conf/envs-config.yaml  the fallback cloud endpoints
#   share/tarnwick/conf/client.yaml       the client configuration of the unit (root only: it
#                                         holds the database password); an existing one is kept
#   share/tarnwick/conf/tarnwick.service  the systemd unit

# Shared libraries of ours that `target` needs at run time, through every link (static libraries
# pass theirs on as $<LINK_ONLY:...>).
function(_tarnwick_shared_deps target out)
  set(todo ${target})
  set(seen)
  set(shared)
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    if(type STREQUAL "SHARED_LIBRARY")
      list(APPEND shared ${t})
    endif()
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${t} LINK_LIBRARIES)
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    foreach(lib IN LISTS links iface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      if(TARGET "${lib}")
        list(APPEND todo ${lib})
      endif()
    endforeach()
  endwhile()
  set(${out} ${shared} PARENT_SCOPE)
endfunction()

function(tarnwick_install)
  _tarnwick_shared_deps(tarnwick libs)
  set_target_properties(tarnwick ${libs} PROPERTIES INSTALL_RPATH "$ORIGIN")
  # DT_RPATH, not DT_RUNPATH: the loader searches it before LD_LIBRARY_PATH, which on a robot names
  # ROS's lib/ with its own libraries of our libraries' names. Every object of ours carries it,
  # since a DT_RUNPATH in the object that asks for a library would make the loader skip them all.
  target_link_options(tarnwick PRIVATE -Wl,--disable-new-dtags)
  foreach(lib IN LISTS libs)
    target_link_options(${lib} PRIVATE -Wl,--disable-new-dtags)
  endforeach()
  install(TARGETS tarnwick ${libs} RUNTIME DESTINATION lib/tarnwick LIBRARY DESTINATION lib/tarnwick)
  set(conf ${PROJECT_SOURCE_DIR}/conf)
  install(FILES ${conf}/envs-config.yaml ${conf}/tarnwick.service DESTINATION share/tarnwick/conf)
  # The robot's own settings survive a reinstall.
  install(CODE "
    set(dest \"\${CMAKE_INSTALL_PREFIX}/share/tarnwick/conf\")
    if(EXISTS \"\$ENV{DESTDIR}\${dest}/client.yaml\")
      message(STATUS \"Kept: \$ENV{DESTDIR}\${dest}/client.yaml\")
    else()
      file(INSTALL DESTINATION \"\${dest}\" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE
           FILES \"${conf}/client.yaml\")
    endif()")
endfunction()
