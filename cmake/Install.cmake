# Installs the library, its public headers, vestra-discover and its man page, a
# CMake package (find_package(Vestra_kit CONFIG) -> Vestra_kit::Vestra_kit), a
# pkg-config file, the Python package and the C# wrapper. On Windows CPack makes
# the ZIP of it; the Debian packages come from debian/ (scripts/build-debs).
include(CMakePackageConfigHelpers)

set(VESTRA_KIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vestra_kit)

install(FILES src/exports.h src/commondefine.h src/bitconverter.h src/logtool.h src/spdlogger.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Vestra_kit)
install(FILES src/protocol/protocolanalysis.h src/protocol/protocolhelper.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Vestra_kit/protocol)

install(TARGETS Vestra_kit EXPORT Vestra_kitTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(MINGW)
    # For MSVC hosts: the import library and the export list it was made from.
    install(FILES ${VESTRA_KIT_MSVC_IMPORT_LIB} ${VESTRA_KIT_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(WIN32)
    # The ZIP's own README (installing, linking with MSVC, the C runtime) and the licence.
    install(FILES packaging/windows/README.txt DESTINATION .)
    install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
endif()
install(EXPORT Vestra_kitTargets NAMESPACE Vestra_kit:: DESTINATION ${VESTRA_KIT_CMAKE_DIR})

configure_package_config_file(cmake/Vestra_kitConfig.cmake.in Vestra_kitConfig.cmake
                              INSTALL_DESTINATION ${VESTRA_KIT_CMAKE_DIR})
write_basic_package_version_file(Vestra_kitConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/Vestra_kitConfig.cmake ${PROJECT_BINARY_DIR}/Vestra_kitConfigVersion.cmake
        DESTINATION ${VESTRA_KIT_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so the same file serves a
# staging prefix and the package's /usr. An absolute libdir is used as given.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(VESTRA_KIT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(VESTRA_KIT_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
    file(RELATIVE_PATH up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(VESTRA_KIT_PC_PREFIX "\${pcfiledir}/${up}")
    set(VESTRA_KIT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
# Whether -I and -L are needed is known only at install time (--prefix, cpack).
install(CODE "
    set(VESTRA_KIT_PC_TEMPLATE [=[${PROJECT_SOURCE_DIR}/cmake/vestra_kit.pc.in]=])
    set(VESTRA_KIT_PC_OUTPUT [=[${PROJECT_BINARY_DIR}/vestra_kit.pc]=])
    set(VESTRA_KIT_PC_PREFIX [=[${VESTRA_KIT_PC_PREFIX}]=])
    set(VESTRA_KIT_PC_LIBDIR [=[${VESTRA_KIT_PC_LIBDIR}]=])
    set(CMAKE_INSTALL_INCLUDEDIR [=[${CMAKE_INSTALL_INCLUDEDIR}]=])
    set(CMAKE_INSTALL_LIBDIR [=[${CMAKE_INSTALL_LIBDIR}]=])
    set(PROJECT_VERSION [=[${PROJECT_VERSION}]=])
    set(VESTRA_KIT_SYSTEM_INCLUDE_DIRS [=[${CMAKE_C_IMPLICIT_INCLUDE_DIRECTORIES}]=])
    set(VESTRA_KIT_SYSTEM_LIBRARY_DIRS [=[${CMAKE_C_IMPLICIT_LINK_DIRECTORIES}]=])
    include([=[${PROJECT_SOURCE_DIR}/cmake/WritePkgConfig.cmake]=])")
install(FILES ${PROJECT_BINARY_DIR}/vestra_kit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET vestra_discover)
    file(RELATIVE_PATH libdir_from_bindir "/root/${CMAKE_INSTALL_BINDIR}" "/root/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(vestra_discover PROPERTIES INSTALL_RPATH "$ORIGIN/${libdir_from_bindir}")
    install(TARGETS vestra_discover RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(NOT WIN32)
        install(FILES tools/vestra-discover.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
endif()

# The Python package, where the system's Python finds it (Debian's dist-packages).
if(WIN32)
    set(VESTRA_KIT_PYTHON_DIR python)
else()
    set(VESTRA_KIT_PYTHON_DIR lib/python3/dist-packages)
endif()
install(DIRECTORY python/vestra_kit DESTINATION ${VESTRA_KIT_PYTHON_DIR}
        PATTERN __pycache__ EXCLUDE)

# The C# wrapper, a source file that hosts add to their projects: beside python/
# in the ZIP, with the development files on Linux.
if(WIN32)
    set(VESTRA_KIT_CSHARP_DIR csharp)
else()
    set(VESTRA_KIT_CSHARP_DIR ${CMAKE_INSTALL_DATADIR}/vestra-kit/csharp)
endif()
install(FILES csharp/VestraKit.cs DESTINATION ${VESTRA_KIT_CSHARP_DIR})

set(CPACK_PACKAGE_NAME Vestra_kit)
set(CPACK_PACKAGE_VENDOR "Vestra_kit developers")
set(CPACK_PACKAGE_CONTACT "Vestra_kit developers <devel@vestra-kit.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Finds devices on an IPv4 LAN with a UDP discovery query")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_GENERATOR ZIP)
include(CPack)
