# qv_standin_library(<target> <sources...>): a stand-in for a library shipped beside the client. It
# lands beside the programs, where the client looks for it; the program that loads it holds its own
# copy of the platform layer, so the library keeps every symbol of its static libraries to itself
# and exports only its C functions.
find_package(Threads REQUIRED)

function(qv_standin_library target)
  add_library(${target} SHARED ${ARGN})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE qv_platform Threads::Threads ${CMAKE_DL_LIBS})
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,--as-needed)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
