#pragma once

// A test program of several test classes run in turn: a suite split into files by what it holds
// stays one program and one ctest test. Each further file gives its class a runner with
// TOVRA_TEST_CLASS_RUNNER; the file with main() declares it and lists it after its own class:
//
//     int run_TstUploads(int argc, char **argv); // test_uploads.cpp
//     TOVRA_APPLESS_TEST_CLASSES_MAIN(TstDownloads, run_TstUploads)
//
// (TOVRA_TEST_CLASSES_MAIN in test_main.h is the same with the application and a private home.)
//
// The program's result is the sum of the classes' failures.

#include <QtTest>

#include <initializer_list>

using TestClassRunner = int (*)(int argc, char **argv);

template <typename TestClass> int run_test_class(int argc, char **argv)
{
    TestClass tc;
    return QTest::qExec(&tc, argc, argv);
}

inline int run_test_classes(std::initializer_list<TestClassRunner> runners, int argc, char **argv)
{
    int failures = 0;
    for (TestClassRunner run : runners)
        failures += run(argc, argv);
    return failures;
}

#define TOVRA_TEST_CLASS_RUNNER(TestClass)                                                         \
    int run_##TestClass(int argc, char **argv)                                                     \
    {                                                                                              \
        return run_test_class<TestClass>(argc, argv);                                              \
    }

// QTEST_APPLESS_MAIN for several classes: the main class, then the runners of the others.
#define TOVRA_APPLESS_TEST_CLASSES_MAIN(MainClass, ...)                                            \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        return run_test_classes({run_test_class<MainClass>, __VA_ARGS__}, argc, argv);             \
    }
