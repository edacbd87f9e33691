#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

/// What the window lends each of its behaviours: messages, short notices and the console.
/// TForm1 fills it in; a test of one behaviour fills it with recorders.
struct WindowServices {
    /// The modal message box (or what replaced it).
    std::function<void(const QString &text)> message;
    /// A message with a second, informative text.
    std::function<void(const QString &text, const QString &detail)> messageWithDetail;
    /// A short notice next to a control, gone by itself.
    std::function<void(QWidget *anchor, const QString &text)> notice;
    /// Status lines for the console, whatever "Log all" says.
    std::function<void(const QStringList &lines)> log;
    /// The same, then the console scrolled to its end.
    std::function<void(const QStringList &lines)> logAndScroll;
};
