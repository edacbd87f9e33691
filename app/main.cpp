#include "app/form1.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TForm1 form;
    // One optional argument: a port name to offer first.
    if (argc > 1)
        form.PresetPort(QString::fromLocal8Bit(argv[1]));
    form.show();
    return app.exec();
}
