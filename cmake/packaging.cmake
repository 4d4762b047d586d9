# The Debian package: `cpack -G DEB` in a build tree (see the README).
# It holds what `cmake --install` puts under /usr.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "lotsplit")
set(CPACK_PACKAGE_VENDOR "lotsplit maintainers")
set(CPACK_PACKAGE_CONTACT
    "lotsplit maintainers <maintainers@users.noreply.c-seed-8587a908.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The long description; CPack puts the summary line before it and indents it
# as the control file wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "lotsplit walks one directory tree and writes the path of every entry into
numbered plain-text lists (cpio-list.000, cpio-list.001, ...), one path per
line, for the copy-out mode of cpio. It starts a new list whenever the sizes
counted into the current one would pass a maximum (4,000,000,000 bytes by
default), so that each list can be archived on its own with its file data
within the maximum. A master list names every list as it is started.
lotsplit-archive archives every list of a run into a cpio archive with its
SHA-256, several at a time, and checks its plan against a medium first.")
# The dependencies are read from the binary by dpkg-shlibdeps (package
# dpkg-dev), which needs the file utility too.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The archives of the companion are for cpio to read.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cpio")

include(CPack)
