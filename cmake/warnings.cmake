# Common compile options for every target of the project.
add_library(rd_options INTERFACE)
target_compile_options(rd_options INTERFACE -Wall -Wextra -Wno-unused-parameter
                       # designated initializers leave the other fields at their defaults on purpose
                       -Wno-missing-field-initializers)
if(WIN32)
    # Unicode Win32 API everywhere; keep <windows.h> lean and free of min/max macros.
    target_compile_definitions(rd_options INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                               _WIN32_WINNT=0x0A00 WINVER=0x0A00)
endif()
