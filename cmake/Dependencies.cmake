# nlohmann JSON, spdlog and fmt, from the distribution's packages.
# vestra_kit_deps carries them to the library's own sources only;
# vestra_kit_json carries nlohmann JSON alone, to the tools.
add_library(vestra_kit_deps INTERFACE)
add_library(vestra_kit_json INTERFACE)

if(CMAKE_CROSSCOMPILING)
    # The same Debian headers, header-only. Only these three folders are exposed:
    # the rest of the host's /usr/include is not for the cross compiler.
    set(VESTRA_KIT_CROSS_INCLUDE ${CMAKE_BINARY_DIR}/cross-include)
    file(MAKE_DIRECTORY ${VESTRA_KIT_CROSS_INCLUDE})
    foreach(dir nlohmann spdlog fmt)
        if(NOT IS_DIRECTORY /usr/include/${dir})
            message(FATAL_ERROR "/usr/include/${dir} is missing: install scripts/deps/windows.txt")
        endif()
        file(CREATE_LINK /usr/include/${dir} ${VESTRA_KIT_CROSS_INCLUDE}/${dir} SYMBOLIC)
    endforeach()
    target_include_directories(vestra_kit_deps SYSTEM INTERFACE ${VESTRA_KIT_CROSS_INCLUDE})
    target_include_directories(vestra_kit_json SYSTEM INTERFACE ${VESTRA_KIT_CROSS_INCLUDE})
    # spdlog's own header defines SPDLOG_HEADER_ONLY empty; the same value avoids a redefinition.
    target_compile_definitions(vestra_kit_deps INTERFACE SPDLOG_HEADER_ONLY= FMT_HEADER_ONLY)
else()
    find_package(nlohmann_json 3.11 REQUIRED)
    find_package(fmt REQUIRED)
    find_package(spdlog REQUIRED)
    target_link_libraries(vestra_kit_deps INTERFACE nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt)
    target_link_libraries(vestra_kit_json INTERFACE nlohmann_json::nlohmann_json)
endif()
