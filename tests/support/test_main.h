#pragma once

// The main() of every test program, in one form:
//
//     TOVRA_TEST_MAIN(App, Setup, MainClass)
//     TOVRA_TEST_MAIN(App, Setup, MainClass, run_FurtherClass...)  several classes, one program
//     TOVRA_TEST_CLASS_RUNNER(FurtherClass)                         in each further file
//
// App    the application object the classes run under:
//          NoApplication     none (pure code, no event loop)
//          QCoreApplication  an event loop without widgets
//          QApplication      windows (the program links QtWidgets)
// Setup  what is done before the classes run:
//          NoSetup               nothing
//          PrivateHome           a home, configuration and data folder of the program's own,
//                                named after MainClass (private_home.h), and file names in
//                                UTF-8, as tovra-fwu starts
//          PrivateHomeRussianQt  the same and Qt's own texts in Russian (the user sees them
//                                too), as the window program starts; the program links
//                                tovra_qt_translation
//        or a struct of the test's own with the same two functions, for a program that needs
//        more before its classes run.
//
// A suite split into files by what it holds stays one program and one ctest test: each further
// file gives its class a runner, and the file with main() declares it and lists it after its
// own class:
//
//     int run_TestUploads(int argc, char **argv); // test_uploads.cpp
//     TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TestDownloads, run_TestUploads)
//
// The classes run in turn, under one application; the program's result is the sum of their
// failures.

#include <QCoreApplication>
#include <QTextCodec>
#include <QtTest>

#include <initializer_list>

#ifdef QT_WIDGETS_LIB
#include <QApplication>
#endif
#if __has_include("qt_translation.h")
#include "qt_translation.h"
#endif

#include "private_home.h"

// The application type of a program that needs none.
struct NoApplication
{
    NoApplication(int &, char **) {}
};

struct NoSetup
{
    static void before_application(const char *) {}
    template <typename App> static void with_application(App &) {}
};

struct PrivateHome
{
    static void before_application(const char *name)
    {
        prepare_private_home("test", name);
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    }
    template <typename App> static void with_application(App &) {}
};

#if __has_include("qt_translation.h")
struct PrivateHomeRussianQt : PrivateHome
{
    template <typename App> static void with_application(App &app) { install_qt_translation(app); }
};
#endif

using TestClassRunner = int (*)(int argc, char **argv);

template <typename TestClass> int run_test_class(int argc, char **argv)
{
    TestClass tc;
    return QTest::qExec(&tc, argc, argv);
}

template <typename App, typename Setup>
int run_test_program(const char *name, std::initializer_list<TestClassRunner> runners, int argc,
                     char **argv)
{
    Setup::before_application(name);
    App app(argc, argv);
    Setup::with_application(app);
    int failures = 0;
    for (TestClassRunner run : runners)
        failures += run(argc, argv);
    return failures;
}

#define TOVRA_TEST_MAIN(App, Setup, MainClass, ...)                                                \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return run_test_program<App, Setup>(#MainClass,                                            \
                                            {run_test_class<MainClass>, ##__VA_ARGS__}, argc,      \
                                            argv);                                                 \
    }

#define TOVRA_TEST_CLASS_RUNNER(TestClass)                                                         \
    int run_##TestClass(int argc, char **argv)                                                     \
    {                                                                                              \
        return run_test_class<TestClass>(argc, argv);                                              \
    }
