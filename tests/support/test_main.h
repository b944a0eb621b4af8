#pragma once

// The test program of window tests: as test_program.h, with the window's application.

#include <QApplication>
#include <QtTest>

#include "test_program.h"

#define TOVRA_TEST_MAIN(TestClass)                                                                 \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        return run_test_program<QApplication>(#TestClass, {run_test_class<TestClass>}, argc,       \
                                              argv);                                               \
    }

// Several classes in one private home, named after the first: the main class, then runners.
#define TOVRA_TEST_CLASSES_MAIN(MainClass, ...)                                                    \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        return run_test_program<QApplication>(#MainClass, {run_test_class<MainClass>, __VA_ARGS__}, \
                                              argc, argv);                                         \
    }
