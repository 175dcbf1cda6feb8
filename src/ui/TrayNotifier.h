#pragma once

#include <QPointer>

#include "jobs/Notifier.h"

class TFormCloudJobResult;

// Job notices of the tray program: a job's end shows the job result window. Balloon hints
// show nothing (they are logged, as in the daemon).
class TTrayNotifier : public TLogNotifier {
public:
    void SetResultWindow(TFormCloudJobResult* window) { m_Result = window; }
    void ShowJobResult(int showType, const std::vector<TTJobInfo>& jobs) override;

private:
    QPointer<TFormCloudJobResult> m_Result;
};
