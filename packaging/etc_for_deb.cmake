# Run by CPack on the staged tree before it packs it: in the .deb, the
# configuration installed under the prefix's etc (the logrotate file) goes to
# /etc, the one place its readers look; the tarball keeps it beside the rest.
if(CPACK_GENERATOR STREQUAL "DEB" AND IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/etc")
  file(RENAME "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/etc" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/etc")
endif()
