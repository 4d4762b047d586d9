# The compiler and linker flags Debian builds its packages with, hardening
# included (-D_FORTIFY_SOURCE=2, -fstack-protector-strong, -z relro and
# -z now), taken from dpkg-buildflags when LOTSPLIT_DPKG_BUILDFLAGS is on, as
# the default preset, which builds the package, has it. Without
# dpkg-buildflags the build says so and goes on with the flags it has.
option(LOTSPLIT_DPKG_BUILDFLAGS "Build with the flags of dpkg-buildflags, hardening included" OFF)
if(LOTSPLIT_DPKG_BUILDFLAGS)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(DPKG_BUILDFLAGS)
    # Every hardening feature; no prefix maps of the source folder, whose
    # path would split at a space in its name.
    set(dpkg_options "hardening=+all reproducible=-fixfilepath,-fixdebugpath")
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${dpkg_options}"
                ${DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE dpkg_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${status})")
      endif()
    endforeach()
    string(APPEND CMAKE_CXX_FLAGS " ${dpkg_CPPFLAGS} ${dpkg_CXXFLAGS}")
    string(APPEND CMAKE_EXE_LINKER_FLAGS " ${dpkg_LDFLAGS}")
    message(STATUS "dpkg-buildflags: ${dpkg_CPPFLAGS} ${dpkg_CXXFLAGS} ${dpkg_LDFLAGS}")
  else()
    message(STATUS "no dpkg-buildflags: built without Debian's hardening flags")
  endif()
endif()
