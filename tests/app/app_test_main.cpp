#include <gtest/gtest.h>

#include <QApplication>

// The window's tests run in a QApplication, as the program does (offscreen).
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
