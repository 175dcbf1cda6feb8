/*
 * Prepares the time zone and the program's application object, then runs the registered UI tests.
 */
#include <gtest/gtest.h>

#include "base/DateTime.h"
#include "ui/ExceptionHandler.h"

int main(int argc, char** argv) {
    DateTime::SetUpTimeZone();
    TNubiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
