# cmake --install: the library, its public headers, a CMake package
# (find_package(vlxmlrpc) gives vlxmlrpc::vlxmlrpc) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS vlxmlrpc EXPORT vlxmlrpcTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The static archive for programs that link the toolkit into themselves
# (for instance with -l:libvlxmlrpc.a); named like the shared library.
install(FILES $<TARGET_FILE:vlxmlrpc_static> DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME libvlxmlrpc.a)
install(FILES ${VLXMLRPC_PUBLIC_HEADERS_PLATFORM} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vlxmlrpc/platform)
install(FILES ${VLXMLRPC_PUBLIC_HEADERS_XMLRPC} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vlxmlrpc/xmlrpc)
install(FILES ${VLXMLRPC_PUBLIC_HEADERS_BRIDGE} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vlxmlrpc/bridge)
install(EXPORT vlxmlrpcTargets NAMESPACE vlxmlrpc:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vlxmlrpc)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vlxmlrpcConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vlxmlrpcConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vlxmlrpc)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vlxmlrpcConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vlxmlrpcConfig.cmake ${PROJECT_BINARY_DIR}/vlxmlrpcConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vlxmlrpc)

configure_file(${CMAKE_CURRENT_LIST_DIR}/vlxmlrpc.pc.in ${PROJECT_BINARY_DIR}/vlxmlrpc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vlxmlrpc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
