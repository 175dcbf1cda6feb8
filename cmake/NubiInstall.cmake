# What is installed where (the folders and nubi_install_program_data: NubiInstallDirs.cmake).
foreach(program nubiscoped nubiscope nubiscopectl)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()
foreach(helper nubitool nubiupgrade)
    if(TARGET ${helper})
        install(TARGETS ${helper} RUNTIME DESTINATION ${NUBI_INSTALL_PROGRAMDIR})
    endif()
endforeach()
if(TARGET nubidrop)
    install(TARGETS nubidrop LIBRARY DESTINATION ${NUBI_INSTALL_PROGRAMDIR})
endif()
# The program folder exists even before anything of the above is built into it.
install(DIRECTORY DESTINATION ${NUBI_INSTALL_PROGRAMDIR})

# The unit and the desktop entry name the programs by their installed path, known only when
# installing (cmake --install --prefix, or /usr when packaging).
function(nubi_install_configured source destination)
    get_filename_component(name ${source} NAME_WLE)
    set(out ${CMAKE_BINARY_DIR}/dist/${name})
    install(CODE "
        set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
        configure_file(\"${source}\" \"${out}\" @ONLY)")
    install(FILES ${out} DESTINATION ${destination})
endfunction()

nubi_install_configured(${CMAKE_SOURCE_DIR}/dist/nubiscoped.service.in lib/systemd/user)
if(TARGET nubiscope)
    nubi_install_configured(${CMAKE_SOURCE_DIR}/dist/nubiscope.desktop.in ${CMAKE_INSTALL_DATADIR}/applications)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/nubiscope)

# What a Debian system expects beside the programs: the copyright file, the changelog and a
# manual page for each program on the path, the latter two compressed as the policy asks
# (gzip -n: the same bytes on every build).
install(FILES ${CMAKE_SOURCE_DIR}/dist/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/nubiscope)
configure_file(${CMAKE_SOURCE_DIR}/dist/changelog.in ${CMAKE_BINARY_DIR}/dist/changelog @ONLY)
set(nubi_compressed ${CMAKE_BINARY_DIR}/dist/changelog.gz)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/dist/changelog.gz
                   COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/dist/changelog > ${CMAKE_BINARY_DIR}/dist/changelog.gz
                   DEPENDS ${CMAKE_BINARY_DIR}/dist/changelog VERBATIM)
install(FILES ${CMAKE_BINARY_DIR}/dist/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/nubiscope)
foreach(program nubiscoped nubiscope nubiscopectl)
    if(TARGET ${program})
        set(page ${CMAKE_BINARY_DIR}/dist/man/${program}.1.gz)
        add_custom_command(OUTPUT ${page} COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/dist/man
                           COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/docs/man/${program}.1 > ${page}
                           DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/${program}.1 VERBATIM)
        list(APPEND nubi_compressed ${page})
        install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
endforeach()
add_custom_target(nubi_package_docs ALL DEPENDS ${nubi_compressed})

# The Debian package: scripts/package.sh builds it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nubiscope)
set(CPACK_PACKAGE_VENDOR "Nubiscope")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Print client for cloud printers")
# One string: a list of several would reach the control file with ";" between its lines.
set(CPACK_PACKAGE_DESCRIPTION "Captures print streams on 127.0.0.1:9101 and up, keeps them as jobs and
delivers them to cloud printers over the local network or a cloud print
service, following each to its result. Runs as a user service (nubiscoped)
or as a tray program; nubiscopectl shows and controls it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Nubiscope maintainers <maintainers@nubiscope.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared libraries from what the programs link; what they only load or start by name below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(nubi_depends "")
if(TARGET nubiscope)
    list(APPEND nubi_depends "qt6-qpa-plugins")
endif()
list(JOIN nubi_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pkexec")
include(CPack)
