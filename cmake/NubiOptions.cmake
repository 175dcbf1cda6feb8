# One place for warnings, Qt strictness and sanitizers; every target links nubi_options.
add_library(nubi_options INTERFACE)
add_library(nubi::options ALIAS nubi_options)
target_compile_options(nubi_options INTERFACE -Wall -Wextra)
target_compile_definitions(nubi_options INTERFACE
    QT_NO_CAST_FROM_BYTEARRAY QT_NO_URL_CAST_FROM_STRING QT_USE_QSTRINGBUILDER
    QT_NO_KEYWORDS)

if((NUBI_ASAN AND NUBI_TSAN) OR (NUBI_FUZZ AND NUBI_TSAN))
    message(FATAL_ERROR "NUBI_TSAN excludes NUBI_ASAN and NUBI_FUZZ")
endif()
if(NUBI_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "NUBI_FUZZ needs clang (CXX=clang++)")
    endif()
    # The core gets coverage and sanitizers; only the fuzz programs link libFuzzer's main.
    target_compile_options(nubi_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
        -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(nubi_options INTERFACE -fsanitize=address,undefined)
endif()
if(NUBI_ASAN)
    target_compile_options(nubi_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(nubi_options INTERFACE -fsanitize=address,undefined)
endif()
if(NUBI_TSAN)
    target_compile_options(nubi_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(nubi_options INTERFACE -fsanitize=thread)
endif()
