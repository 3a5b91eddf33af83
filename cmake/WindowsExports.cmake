# The DLL's exports and import libraries (mingw-w64 build). The runtime goes
# inside the DLL, so it imports system DLLs only. It exports what a .def file
# names, generated just before linking from the library's own objects (see
# WriteExportsDef.cmake): the C functions, the decorated initLog and the class
# operations, none of the runtime's. From that .def come libVestra_kit.dll.a
# (the linker's, for mingw) and Vestra_kit.lib (for MSVC and clang-cl hosts).
set(VESTRA_KIT_DEF ${PROJECT_BINARY_DIR}/Vestra_kit.def)
set(VESTRA_KIT_MSVC_IMPORT_LIB ${PROJECT_BINARY_DIR}/Vestra_kit.lib)
find_program(VESTRA_KIT_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 x86_64-w64-mingw32-dlltool REQUIRED)

add_custom_command(TARGET Vestra_kit PRE_LINK
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDLL=Vestra_kit.dll "-DOBJECTS=$<TARGET_OBJECTS:Vestra_kit>"
            -DOUTPUT=${VESTRA_KIT_DEF} -P ${PROJECT_SOURCE_DIR}/cmake/WriteExportsDef.cmake
    VERBATIM)
target_link_options(Vestra_kit PRIVATE -static ${VESTRA_KIT_DEF})
set_property(TARGET Vestra_kit APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/WriteExportsDef.cmake)
add_custom_command(TARGET Vestra_kit POST_BUILD
    COMMAND ${VESTRA_KIT_DLLTOOL} -m i386:x86-64 -d ${VESTRA_KIT_DEF} -D Vestra_kit.dll -l ${VESTRA_KIT_MSVC_IMPORT_LIB}
    VERBATIM)
