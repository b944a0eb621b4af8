#pragma once

// The test program without widgets: test_main.h gives the same with the window's application.

#include <QCoreApplication>
#include <QTextCodec>

#include "private_home.h"
#include "qt_translation.h"
#include "test_classes.h"

inline QString prepare_test_environment(const char *name)
{
    return prepare_private_home("test", name);
}

// A private home, UTF-8 names, the application with Qt's Russian texts (the user sees them
// too), then each class in turn (see test_classes.h).
template <typename App>
int run_test_program(const char *name, std::initializer_list<TestClassRunner> runners, int argc,
                     char **argv)
{
    prepare_test_environment(name);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    App app(argc, argv);
    install_qt_translation(app);
    return run_test_classes(runners, argc, argv);
}

// main() with the application `App`: the main class, then the runners of further classes.
#define TOVRA_TEST_PROGRAM_MAIN(App, MainClass, ...)                                               \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        return run_test_program<App>(#MainClass, {run_test_class<MainClass>, ##__VA_ARGS__}, argc, \
                                     argv);                                                        \
    }

#define TOVRA_CORE_TEST_MAIN(TestClass) TOVRA_TEST_PROGRAM_MAIN(QCoreApplication, TestClass)
// Several classes in one private home, named after the first.
#define TOVRA_CORE_TEST_CLASSES_MAIN(MainClass, ...)                                               \
    TOVRA_TEST_PROGRAM_MAIN(QCoreApplication, MainClass, __VA_ARGS__)
