# Installation: the shared library, its header, the command-line tool, a CMake package
# (find_package(blendindex) gives blendindex::blendindex) and a pkg-config file. Two components:
# `runtime` (the versioned library with its SONAME link, and the tool) is what a host needs to
# run; `development` (the header, the unversioned link, the CMake package and the .pc file) is
# what a host needs to build. `cmake --install` without --component installs both.
include(CMakePackageConfigHelpers)

set(BLENDINDEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/blendindex)

install(TARGETS blendindex EXPORT blendindex-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT runtime
        NAMELINK_COMPONENT development
)
install(FILES
    ${PROJECT_SOURCE_DIR}/include/blendindex.h
    ${BLENDINDEX_GENERATED_INCLUDE_DIR}/blendindex_version.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT development
)
install(TARGETS blendindex_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(EXPORT blendindex-targets
    NAMESPACE blendindex::
    DESTINATION ${BLENDINDEX_CMAKE_DIR}
    COMPONENT development
)
configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/blendindex-config.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/blendindex-config.cmake
    INSTALL_DESTINATION ${BLENDINDEX_CMAKE_DIR}
)
# The SONAME changes with the major version, so only the same major version is compatible.
write_basic_package_version_file(
    ${CMAKE_CURRENT_BINARY_DIR}/blendindex-config-version.cmake
    COMPATIBILITY SameMajorVersion
)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/blendindex-config.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/blendindex-config-version.cmake
    DESTINATION ${BLENDINDEX_CMAKE_DIR}
    COMPONENT development
)

# The prefix is written relative to the .pc file itself, so that an installation moved or made
# with `cmake --install --prefix DIR` still points at its own files.
file(RELATIVE_PATH BLENDINDEX_PC_TO_PREFIX
    ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" BLENDINDEX_PC_TO_PREFIX "${BLENDINDEX_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/blendindex.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/blendindex.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/blendindex.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development
)
