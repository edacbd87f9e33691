/*
 * Creates the application object that arguments() needs and returns run()'s status to the system.
 */
#include "cli/cli.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return velmor::cli::run(QCoreApplication::arguments(), out, err);
}
