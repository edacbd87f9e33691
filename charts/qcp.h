#pragma once

// QCustomPlot without the umbrella headers it pulls in. qcustomplot.h includes
// <QtPrintSupport/QtPrintSupport>, which brings every header of Qt Print Support, Widgets,
// Gui and Core: about 6 s of parsing in each unit that plots, against 2.3 s for the classes
// the header uses. Marking the umbrella as read keeps it out; a unit that uses another Qt
// class includes that class's own header, as everywhere else.

#include <QtPrintSupport/QPrinter>
#include <QtWidgets/QWidget>

#ifndef QT_QTPRINTSUPPORT_MODULE_H
#define QT_QTPRINTSUPPORT_MODULE_H
#define VELMOR_QCP_SKIPPED_UMBRELLA
#endif
#include <qcustomplot.h>
#ifdef VELMOR_QCP_SKIPPED_UMBRELLA
#undef QT_QTPRINTSUPPORT_MODULE_H
#undef VELMOR_QCP_SKIPPED_UMBRELLA
#endif
