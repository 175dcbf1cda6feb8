#pragma once

#include "support/NubisimProcess.h"
#include "support/TestSupport.h"

// What the windows that install drivers need around them; each step fails the test on error
// (call them under ASSERT_NO_FATAL_FAILURE).
namespace testsupport {

// The embedded spooler, for this process and for the programs it starts (they read the setting
// from the program folder's Nubiscope.ini, which this writes).
void UseEmbeddedSpooler();
// nubitool beside the program, where the driver installation starts it.
void LinkNubitool(const TempFolders& folders);
// The built driver catalogue in the program folder.
void CopyDriverCatalogue(const TempFolders& folders);
// nubisim serving the built catalogue's packages without checking signatures, and this
// process set up as its client.
void StartCatalogueSim(NubisimProcess& sim);

} // namespace testsupport
