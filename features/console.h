#pragma once

#include <QByteArray>
#include <QStringList>
#include <memory>

class ConsoleLog;
class QCheckBox;
class QPlainTextEdit;

/// The console memo: received text when "Log all" is ticked, status lines always, put in by
/// batches while a reply wait runs.
class ConsoleFeature {
public:
    struct Widgets {
        QPlainTextEdit *memo;
        QCheckBox *logAll;
    };

    explicit ConsoleFeature(Widgets widgets);
    ~ConsoleFeature();

    /// One received line, or stray input with its line breaks.
    void logRawChunk(const QByteArray &s);
    /// The reply buffer of a command, or a received piece of the step test.
    void logReceived(const QByteArray &data);
    void append(const QStringList &lines);
    void scrollToEnd();
    void clear();
    /// Lines streamed in during a wait go in by batches; the rest at once.
    void waitStarted();
    void waitsEnded();

private:
    Widgets w_;
    std::unique_ptr<ConsoleLog> log_;
};
