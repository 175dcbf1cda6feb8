#include <QCoreApplication>

#include <gtest/gtest.h>

#include "base/DateTime.h"

// Sets the time zone first, then creates a QCoreApplication for Qt event processing, then runs
// every test.
int main(int argc, char** argv) {
    DateTime::SetUpTimeZone();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
