# What `cmake --install build [--prefix PREFIX]` puts where:
#
#   bin/                      zel3core and the tools (zel3db, ostrum, zelhid)
#   lib/zel3/                 libZELdevice (APP_LIB_PATH)
#   libexec/zel3/             zel3core-session, which starts the service for
#                             the user; ZELNextUninstaller with its
#                             uninstall.sh and uninstall.manifest
#   share/zel3/               the install tree (APP_INSTALL_PATH): the device
#                             descriptions, the Lisp support files and
#                             version.json of packaging/install, the default
#                             database's SQL in db/, and system/ with the
#                             udev rules and the modules-load entry
#   share/systemd/user/       zel3core.service, the systemd user unit (a
#                             folder systemd searches for /usr, /usr/local
#                             and ~/.local alike)
#
# The service writes nothing under the prefix: its data lives in the user's
# data folder. The system files go to /etc only with
# -DZEL_INSTALL_SYSTEM_FILES=ON (as root); otherwise the install says how to
# put them there.
#
# Included last by the top-level CMakeLists.txt: install rules run in the
# order they are declared, so the manifest written here sees every file.
#
# An install from a build tree where some of the programs were not built
# (scripts/run builds only what it runs) builds them first, before anything
# is written; when that fails, nothing is.

option(ZEL_INSTALL_SYSTEM_FILES "Install the udev rules and the modules-load entry into /etc" OFF)

# Folders the install makes are closed to writes by others whatever the
# umask: the uninstaller refuses to run a script from a folder others may
# write to.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(ZEL_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging/linux)
set(ZEL_UDEV_RULES ${CMAKE_SOURCE_DIR}/devicelib/linux/70-zel-hid.rules)

# ---- Programs ---------------------------------------------------------------

set(zel_installed_targets zel3core zel3db ostrum_main ZELNextUninstaller)
foreach(target IN ITEMS zelhid ZELdevice)
  if(TARGET ${target})
    list(APPEND zel_installed_targets ${target})
  endif()
endforeach()

# Runs before every other install rule of this file.
set(zel_installed_files "")
foreach(target IN LISTS zel_installed_targets)
  list(APPEND zel_installed_files "$<TARGET_FILE:${target}>")
endforeach()
install(CODE "
  set(zel_missing \"\")
  foreach(zel_file IN ITEMS ${zel_installed_files})
    if(NOT EXISTS \"\${zel_file}\")
      list(APPEND zel_missing \"\${zel_file}\")
    endif()
  endforeach()
  if(zel_missing)
    message(STATUS \"Building what the install needs first: \${zel_missing}\")
    execute_process(COMMAND \"${CMAKE_COMMAND}\" --build \"${CMAKE_BINARY_DIR}\" --target ${zel_installed_targets}
                    RESULT_VARIABLE zel_built)
    if(NOT zel_built EQUAL 0)
      message(FATAL_ERROR \"The programs to install could not be built; nothing was installed.\")
    endif()
  endif()
")

set_target_properties(zel3core PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/zel3")
install(TARGETS zel3core zel3db ostrum_main RUNTIME DESTINATION bin)
foreach(tool IN ITEMS zelhid)
  if(TARGET ${tool})
    # zelhid links libZELdevice.
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/zel3")
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
  endif()
endforeach()
if(TARGET ZELdevice)
  install(TARGETS ZELdevice LIBRARY DESTINATION lib/zel3)
endif()
# The uninstaller's end-to-end test installs all of it.
if(TARGET mac_uninstaller_test)
  add_dependencies(mac_uninstaller_test ${zel_installed_targets})
endif()

# ---- The install tree ---------------------------------------------------------

install(DIRECTORY ${CMAKE_SOURCE_DIR}/packaging/install/ DESTINATION share/zel3)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/db/default/schema ${CMAKE_SOURCE_DIR}/db/default/seed
        DESTINATION share/zel3/db FILES_MATCHING PATTERN "*.sql")
install(PROGRAMS ${ZEL_PACKAGING_DIR}/zel3core-session DESTINATION libexec/zel3)
install(FILES ${ZEL_PACKAGING_DIR}/zel3.conf DESTINATION share/zel3/system)
if(EXISTS ${ZEL_UDEV_RULES})
  install(FILES ${ZEL_UDEV_RULES} DESTINATION share/zel3/system)
endif()
if(ZEL_INSTALL_SYSTEM_FILES)
  install(FILES ${ZEL_PACKAGING_DIR}/zel3.conf DESTINATION /etc/modules-load.d)
  if(EXISTS ${ZEL_UDEV_RULES})
    install(FILES ${ZEL_UDEV_RULES} DESTINATION /etc/udev/rules.d)
  endif()
endif()

# ---- The uninstaller ------------------------------------------------------------

install(TARGETS ZELNextUninstaller RUNTIME DESTINATION libexec/zel3)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/mac/uninstaller/uninstall.sh DESTINATION libexec/zel3)

if(NOT ZEL_INSTALL_SYSTEM_FILES)
  install(CODE [==[
    get_filename_component(zel_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
    message(STATUS "The system files are in ${zel_prefix}/share/zel3/system; as root, put them in place with\n"
      "     install -m 0644 ${zel_prefix}/share/zel3/system/*.rules /etc/udev/rules.d/\n"
      "     install -m 0644 ${zel_prefix}/share/zel3/system/zel3.conf /etc/modules-load.d/")
  ]==])
endif()

# ---- Written with the final prefix: the systemd unit, then the manifest -----------

install(CODE [==[
  get_filename_component(zel_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  set(zel_destdir "$ENV{DESTDIR}")

  # The unit starts the session script; systemd reads a quoted path with
  # backslash escapes, and % starts a specifier.
  set(zel_exec "${zel_prefix}/libexec/zel3/zel3core-session")
  string(REPLACE "\\" "\\\\" zel_exec "${zel_exec}")
  string(REPLACE "\"" "\\\"" zel_exec "${zel_exec}")
  string(REPLACE "%" "%%" zel_exec "${zel_exec}")
  set(zel_unit "${zel_prefix}/share/systemd/user/zel3core.service")
  message(STATUS "Installing: ${zel_destdir}${zel_unit}")
  file(WRITE "${zel_destdir}${zel_unit}"
    "[Unit]\n"
    "Description=zel3core: configures and drives gaming peripherals\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=\"${zel_exec}\" -auto\n"
    "Restart=on-failure\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n")
  file(CHMOD "${zel_destdir}${zel_unit}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${zel_destdir}${zel_unit}")

  # The uninstall manifest: the prefix, then every file this install wrote
  # as it will be seen once installed (without DESTDIR), itself last.
  set(zel_manifest "${zel_prefix}/libexec/zel3/uninstall.manifest")
  set(zel_text "${zel_prefix}\n")
  foreach(zel_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    if(zel_destdir)
      string(FIND "${zel_file}" "${zel_destdir}" zel_at)
      if(zel_at EQUAL 0)
        string(LENGTH "${zel_destdir}" zel_length)
        string(SUBSTRING "${zel_file}" ${zel_length} -1 zel_file)
      endif()
    endif()
    string(APPEND zel_text "${zel_file}\n")
  endforeach()
  string(APPEND zel_text "${zel_manifest}\n")
  message(STATUS "Installing: ${zel_destdir}${zel_manifest}")
  file(WRITE "${zel_destdir}${zel_manifest}" "${zel_text}")
  file(CHMOD "${zel_destdir}${zel_manifest}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${zel_destdir}${zel_manifest}")
]==])
