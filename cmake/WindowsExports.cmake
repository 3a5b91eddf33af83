# The DLL's exports and import libraries (mingw-w64 build). The runtime goes
# inside the DLL, so it imports system DLLs only. It exports what a .def file
# names, written just before linking from src/exports.list (see Exports.cmake):
# none of the runtime's symbols. From that .def come libVestra_kit.dll.a (the
# linker's, for mingw) and Vestra_kit.lib (for MSVC and clang-cl hosts).
set(VESTRA_KIT_DEF ${PROJECT_BINARY_DIR}/Vestra_kit.def)
set(VESTRA_KIT_MSVC_IMPORT_LIB ${PROJECT_BINARY_DIR}/Vestra_kit.lib)
find_program(VESTRA_KIT_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 x86_64-w64-mingw32-dlltool REQUIRED)

vestra_kit_write_exports(Vestra_kit def ${VESTRA_KIT_DEF})
target_link_options(Vestra_kit PRIVATE -static ${VESTRA_KIT_DEF})
add_custom_command(TARGET Vestra_kit POST_BUILD
    COMMAND ${VESTRA_KIT_DLLTOOL} -m i386:x86-64 -d ${VESTRA_KIT_DEF} -D Vestra_kit.dll -l ${VESTRA_KIT_MSVC_IMPORT_LIB}
    VERBATIM)
