#pragma once

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include "private_home.h"
#include "qt_translation.h"

#include <cstdlib>

inline QString prepare_test_environment(const char *name)
{
    return prepare_private_home("test", name);
}

#define TOVRA_TEST_MAIN(TestClass)                                                                 \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        prepare_test_environment(#TestClass);                                                      \
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));                          \
        QApplication app(argc, argv);                                                              \
        install_qt_translation(app); /* the user sees Qt's texts in Russian too */                 \
        TestClass tc;                                                                              \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
