# Where an installed Nubiscope lives (FHS):
#   bin/                 the programs people start: nubiscoped, nubiscope, nubiscopectl
#   lib/nubiscope/       the program folder: helper programs, the launcher library, and links
#                        to the shipped data (Paths::ProgramDirOf finds it from bin/)
#   share/nubiscope/     shipped data: the driver catalogue (Driver/), pictures (Res2/)
#   lib/cups/filter/     the CUPS filter
#   share/ppd/nubiscope/ the receipt printers' PPDs, where CUPS looks for drivers
#   lib/systemd/user/    the user service nubiscoped.service
#   share/applications/  the tray program's desktop entry
include(GNUInstallDirs)

set(NUBI_INSTALL_PROGRAMDIR lib/nubiscope)
set(NUBI_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/nubiscope)
set(NUBI_INSTALL_CUPSFILTERDIR lib/cups/filter)

# Installs shipped data files to share/nubiscope/<name> and links that folder into the program
# folder, where the program looks for it.
function(nubi_install_program_data name)
    install(FILES ${ARGN} DESTINATION ${NUBI_INSTALL_DATADIR}/${name})
    install(CODE "
        set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NUBI_INSTALL_PROGRAMDIR}/${name}\")
        file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NUBI_INSTALL_PROGRAMDIR}\")
        file(REMOVE \"\${link}\")
        file(CREATE_LINK ../../share/nubiscope/${name} \"\${link}\" SYMBOLIC)")
endfunction()

