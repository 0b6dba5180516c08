# Run by CPack in its staging install (CPACK_INSTALL_SCRIPTS): the package's lintian overrides,
# which a plain `cmake --install` leaves out. file(INSTALL) puts DESTDIR, the staging folder,
# in front of the package's prefix.
file(INSTALL ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
     DESTINATION ${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides
     RENAME imagetools)
