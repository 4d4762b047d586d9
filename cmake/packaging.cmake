# The Debian package: `cpack -G DEB` in a build tree (see the README).
# It holds what `cmake --install` puts under /usr.

find_program(GZIP_PROGRAM gzip REQUIRED)

# Installs FILE gzipped, as its name with .gz, into DESTINATION. gzip -9n
# stores neither the name nor a time stamp, so the same source always gives
# the same bytes, as Debian asks of compressed documentation.
function(install_gzipped file destination)
  get_filename_component(source ${file} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  get_filename_component(name ${file} NAME)
  set(gzipped ${PROJECT_BINARY_DIR}/gzipped/${destination}/${name}.gz)
  get_filename_component(folder ${gzipped} DIRECTORY)
  add_custom_command(
    OUTPUT ${gzipped}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${GZIP_PROGRAM} ${source} ${gzipped}
    DEPENDS ${source}
    COMMENT "Compressing ${file}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "gzip_${destination}_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${gzipped})
  install(FILES ${gzipped} DESTINATION ${destination})
endfunction()

# Installs each manual page given, gzipped, into the folder of its section
# (man/lotsplit.1 into share/man/man1).
function(install_man_pages)
  foreach(page IN LISTS ARGN)
    string(REGEX MATCH "[^.]+$" section ${page})
    install_gzipped(${page} ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
endfunction()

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
# Control files with the modes dpkg gives them (0644, scripts 0755).
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The archives of the companion are for cpio to read.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cpio")

include(CPack)
