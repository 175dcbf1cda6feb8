#pragma once

#include <gtest/gtest.h>

#include "base/Lib_Log.h"
#include "support/NubisimProcess.h"
#include "support/TestSupport.h"

// A fixture with throw-away folders, a running nubisim the client is configured for, and the
// log file of the run.
class CloudSimTest : public ::testing::Test {
protected:
    testsupport::TempFolders folders;
    testsupport::NubisimProcess sim;

    void SetUp() override {
        QString error;
        ASSERT_TRUE(sim.Start({}, &error)) << error.toStdString();
        sim.ConfigureClient();
        Logging::Configure(folders.DataDir());
    }
    void TearDown() override { Logging::Shutdown(); }

    QString Log() const { return testsupport::ReadText(Logging::LogFilePath(folders.DataDir())); }
    static QString Str(const nlohmann::json& j, const char* key) {
        return QString::fromStdString(j.value(key, std::string()));
    }
    static QString Header(const nlohmann::json& request, const char* name) {
        return QString::fromStdString(request.at("headers").value(name, std::string()));
    }
};
