# Writes vestra_kit.pc at install time, when the real prefix is known: its
# -I and -L name the install's directories unless the compiler searches them
# anyway (/usr/include, /usr/lib/x86_64-linux-gnu), where they would only push
# the system's directories ahead of the host's own.
#
# Run by install(CODE) with VESTRA_KIT_PC_TEMPLATE, VESTRA_KIT_PC_OUTPUT,
# VESTRA_KIT_PC_PREFIX, VESTRA_KIT_PC_LIBDIR, CMAKE_INSTALL_INCLUDEDIR,
# CMAKE_INSTALL_LIBDIR, PROJECT_VERSION and the compiler's implicit directories
# VESTRA_KIT_SYSTEM_INCLUDE_DIRS and VESTRA_KIT_SYSTEM_LIBRARY_DIRS set.

function(vestra_kit_installed_dir dir result)
    if(IS_ABSOLUTE "${dir}")
        set(installed "${dir}")
    else()
        set(installed "${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
    file(REAL_PATH "${installed}" installed)
    set(${result} "${installed}" PARENT_SCOPE)
endfunction()

function(vestra_kit_is_system_dir dir system_dirs result)
    set(found FALSE)
    foreach(system_dir IN LISTS system_dirs)
        file(REAL_PATH "${system_dir}" system_dir)
        if(dir STREQUAL system_dir)
            set(found TRUE)
        endif()
    endforeach()
    set(${result} ${found} PARENT_SCOPE)
endfunction()

vestra_kit_installed_dir("${CMAKE_INSTALL_INCLUDEDIR}" include_dir)
vestra_kit_installed_dir("${CMAKE_INSTALL_LIBDIR}" library_dir)
vestra_kit_is_system_dir("${include_dir}" "${VESTRA_KIT_SYSTEM_INCLUDE_DIRS}" system_include)
vestra_kit_is_system_dir("${library_dir}" "${VESTRA_KIT_SYSTEM_LIBRARY_DIRS}" system_library)

set(VESTRA_KIT_PC_CFLAGS "-I\${includedir}")
if(system_include)
    set(VESTRA_KIT_PC_CFLAGS "")
endif()
set(VESTRA_KIT_PC_LIBS "-L\${libdir} -lVestra_kit")
if(system_library)
    set(VESTRA_KIT_PC_LIBS "-lVestra_kit")
endif()
configure_file("${VESTRA_KIT_PC_TEMPLATE}" "${VESTRA_KIT_PC_OUTPUT}" @ONLY)
