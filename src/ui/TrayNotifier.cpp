/*
 * Sends a finished job to the result window while it exists, otherwise to the log notifier.
 */
#include "ui/TrayNotifier.h"

#include "ui/frmCloudJobResult.h"

void TTrayNotifier::ShowJobResult(int showType, const std::vector<TTJobInfo>& jobs) {
    if (m_Result)
        m_Result->Present(showType, jobs);
    else
        TLogNotifier::ShowJobResult(showType, jobs);
}
