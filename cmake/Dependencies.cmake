# nlohmann JSON, spdlog and fmt, from the distribution's packages.
# vestra_kit_deps carries them to the library's own sources only.
add_library(vestra_kit_deps INTERFACE)

find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
target_link_libraries(vestra_kit_deps INTERFACE nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt)
