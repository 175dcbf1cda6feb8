# The version record of our programs: an ELF note generated from the project version, so the
# version is written in one place (project() in the top CMakeLists.txt). The programs' --version
# texts use NUBISCOPE_VERSION, set from the same PROJECT_VERSION.
set(NUBI_VR_COMPANY "The Nubiscope developers")
set(NUBI_VR_COPYRIGHT "Copyright (C) The Nubiscope developers")
set(NUBI_VR_COMMENTS "Prints to cloud printers through loopback print queues")
foreach(part MAJOR MINOR PATCH TWEAK)
    set(NUBI_VR_${part} "${PROJECT_VERSION_${part}}")
    if(NUBI_VR_${part} STREQUAL "")
        set(NUBI_VR_${part} 0)
    endif()
endforeach()

# nubi_version_record(<target> <description>): builds the record into the program <target>.
function(nubi_version_record target description)
    set(NUBI_VR_FILE ${target})
    set(NUBI_VR_DESCRIPTION "${description}")
    set(out ${PROJECT_BINARY_DIR}/version/${target}_version.cpp)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/VersionRecord.cpp.in ${out} @ONLY)
    target_sources(${target} PRIVATE ${out})
endfunction()
