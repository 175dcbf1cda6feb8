#pragma once

#include <vector>

#include <QString>

#include "domain/JobInfo.h"

// The notices the job side gives the user: the short balloon hint and the job result window.
// Always called on the main thread. The tray program shows windows; the daemon logs.
class INotifier {
public:
    virtual ~INotifier() = default;
    virtual void BalloonHint(const QString& title, const QString& text) = 0;
    // showType 0: one job (jobs holds it); 1: every part of a team-work group.
    virtual void ShowJobResult(int showType, const std::vector<TTJobInfo>& jobs) = 0;
};

// Writes every notice to the log at Info.
class TLogNotifier : public INotifier {
public:
    void BalloonHint(const QString& title, const QString& text) override;
    void ShowJobResult(int showType, const std::vector<TTJobInfo>& jobs) override;
};
