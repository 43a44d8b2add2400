# Run by CPack once the files are staged for the Debian package: what is
# installed under the prefix's etc/ (/usr/etc) belongs in /etc, where the
# package's conffiles list names it.
set(staged ${CPACK_TEMPORARY_DIRECTORY})
if(EXISTS ${staged}${CPACK_PACKAGING_INSTALL_PREFIX}/etc)
  file(RENAME ${staged}${CPACK_PACKAGING_INSTALL_PREFIX}/etc ${staged}/etc)
endif()
