#include <gtest/gtest.h>

#include "ui/ExceptionHandler.h"

int main(int argc, char** argv) {
    TNubiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
