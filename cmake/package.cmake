# What `cmake --install` puts where, and the Debian package built from it
# (scripts/package). The installed program finds its data in
# ../share/vantrel beside itself, as a build tree finds resources/.

install(TARGETS vantrel RUNTIME DESTINATION bin)
# Read at run time: the UI, the packaged plugins, the feature and
# smart-queue tables, the deployment defaults, the plugin schema.
install(DIRECTORY resources/ DESTINATION share/vantrel)
# The site tools: the scripts Vantrel's jobs run on a cluster, shipped
# for copying there. Their Python module is imported, never run.
install(DIRECTORY site-tools/ DESTINATION share/vantrel/site-tools USE_SOURCE_PERMISSIONS
  PATTERN _vantrel_site.py PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Lintian's checks that are wrong for this package, each with its reason.
install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME vantrel)
install(FILES packaging/vantrel.desktop DESTINATION share/applications)
# The PNG is the SVG drawn at 48 px, for menus that take no SVG:
#   rsvg-convert -w 48 -h 48 packaging/vantrel.svg -o packaging/vantrel-48.png
install(FILES packaging/vantrel.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES packaging/vantrel-48.png DESTINATION share/icons/hicolor/48x48/apps RENAME vantrel.png)
# Compressed at install time, so that building the program never needs it:
# -n leaves out the name and time, so the same page gives the same bytes.
configure_file(packaging/vantrel.1.in ${CMAKE_BINARY_DIR}/vantrel.1 @ONLY)
install(CODE "execute_process(COMMAND gzip -9nc \"${CMAKE_BINARY_DIR}/vantrel.1\"
  OUTPUT_FILE \"${CMAKE_BINARY_DIR}/vantrel.1.gz\" COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${CMAKE_BINARY_DIR}/vantrel.1.gz DESTINATION share/man/man1)
install(FILES packaging/copyright DESTINATION share/doc/vantrel)
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
install(CODE "execute_process(COMMAND gzip -9nc \"${CMAKE_BINARY_DIR}/changelog\"
  OUTPUT_FILE \"${CMAKE_BINARY_DIR}/changelog.gz\" COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION share/doc/vantrel)

# Immediate binding: the relocation table is read-only once the program
# runs (Debian's hardening). Only relinks the program.
target_link_options(vantrel PRIVATE -Wl,-z,relro,-z,now)

# The version the program reports is resources/Vantrel.version: the
# package must carry the same one.
file(STRINGS resources/Vantrel.version VANTREL_VERSION_FILE LIMIT_COUNT 1)
string(STRIP "${VANTREL_VERSION_FILE}" VANTREL_VERSION_FILE)
if(NOT VANTREL_VERSION_FILE STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "resources/Vantrel.version says ${VANTREL_VERSION_FILE}, "
                      "CMakeLists.txt's project() says ${PROJECT_VERSION}: make them agree")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS resources/Vantrel.version)

set(VANTREL_PACKAGE_MAINTAINER "The Vantrel developers <vantrel@packages.invalid>" CACHE STRING
    "The Maintainer field of the Debian package")

# cpack installs without building everything first: scripts/package builds
# the program alone, and a developer's tree need not build every test tree
# to be packaged. (`cmake --install` after a build is unchanged.)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "interactive applications on HPC clusters, from your browser")
set(CPACK_PACKAGE_DESCRIPTION
"Vantrel runs interactive applications (Jupyter notebooks, remote desktops,
terminals) on remote HPC clusters and cloud instances, from your web browser.
It is one program on your own workstation: it serves its UI on 127.0.0.1,
signs you in (Kerberos, SSH keys), submits a batch job through PBS, Slurm or
LSF over ssh, starts the application on the job's node, forwards it to a
local port through an SSH tunnel and opens it in the browser. It also keeps
a cache of your jobs, ranks systems and queues, and copies files.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries come from dpkg-shlibdeps; the programs Vantrel runs
# are named here: ssh and scp, kinit/klist/kdestroy, rsync, ps (tunnels it
# owns), netstat (ports in use), script (scp's progress on a terminal),
# sensible-browser (one of the browser openers it tries).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "openssh-client, krb5-user, rsync, procps, net-tools, bsdutils (>= 1:2.36), sensible-utils")
# Opening the browser (xdg-open); the upload speed for transfer estimates;
# a terminal on a job's node.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "speedtest-cli, x-terminal-emulator")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
