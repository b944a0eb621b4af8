#pragma once

// The test program of window tests: as test_program.h, with the window's application.

#include <QApplication>
#include <QtTest>

#include "test_program.h"

#define TOVRA_TEST_MAIN(TestClass) TOVRA_TEST_PROGRAM_MAIN(QApplication, TestClass)
// Several classes in one private home, named after the first.
#define TOVRA_TEST_CLASSES_MAIN(MainClass, ...)                                                    \
    TOVRA_TEST_PROGRAM_MAIN(QApplication, MainClass, __VA_ARGS__)
