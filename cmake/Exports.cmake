# The shipped library exports what src/exports.list names, nothing else: just
# before its link, cmake/ExportList.cmake writes the linker's list (the Linux
# version script, the Windows .def) from the list and the library's objects.
find_program(VESTRA_KIT_CXXFILT NAMES c++filt x86_64-w64-mingw32-c++filt REQUIRED)
set(VESTRA_KIT_EXPORT_LIST ${PROJECT_SOURCE_DIR}/src/exports.list)

function(vestra_kit_write_exports target format output)
    add_custom_command(TARGET ${target} PRE_LINK
        COMMAND ${CMAKE_COMMAND} -DACTION=write -DFORMAT=${format} -DLIST=${VESTRA_KIT_EXPORT_LIST}
                -DNM=${CMAKE_NM} -DCXXFILT=${VESTRA_KIT_CXXFILT} -DDLL=$<TARGET_FILE_NAME:${target}>
                "-DOBJECTS=$<TARGET_OBJECTS:vestra_kit_objects>" -DOUTPUT=${output}
                -P ${PROJECT_SOURCE_DIR}/cmake/ExportList.cmake
        VERBATIM)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
        ${VESTRA_KIT_EXPORT_LIST} ${PROJECT_SOURCE_DIR}/cmake/ExportList.cmake)
endfunction()
