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

#define TOVRA_CORE_TEST_MAIN(TestClass)                                                            \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        return run_test_program<QCoreApplication>(#TestClass, {run_test_class<TestClass>}, argc,   \
                                                  argv);                                           \
    }

// Several classes in one private home, named after the first: the main class, then runners.
#define TOVRA_CORE_TEST_CLASSES_MAIN(MainClass, ...)                                               \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        return run_test_program<QCoreApplication>(                                                 \
            #MainClass, {run_test_class<MainClass>, __VA_ARGS__}, argc, argv);                     \
    }
