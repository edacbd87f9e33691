#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <deque>

class QPlainTextEdit;

/// The lines of the console memo, put in the way a fast stream needs: in batches, bounded to
/// the newest MaxConsoleLines lines, with a cost per line that does not depend on how many
/// lines the memo holds.
///
/// Lines of one batch share a text block, separated by line separators (shown and copied as
/// line breaks): a block costs several microseconds to insert and as many to remove again,
/// a line separator almost nothing.
class ConsoleLog : public QObject {
    Q_OBJECT

public:
    explicit ConsoleLog(QPlainTextEdit &memo);

    /// Lines in order. While deferring, they go in with the next flush, at most a redraw
    /// interval later; otherwise at once.
    void append(const QStringList &lines);
    /// Scrolls to the end with the next flush.
    void scrollToEnd();
    /// Puts in what is pending now.
    void flush();
    /// Empties the memo entirely.
    void clear();
    /// Inside a reply wait, lines stream in: they are put in batches.
    void setDeferring(bool on) { deferring_ = on; }

    /// Lines the memo holds (what toPlainText() splits into).
    int lineCount() const { return lines_; }

    static constexpr int LinesPerBlock = 32;

private:
    void changed();
    void trim();

    QPlainTextEdit &memo_;
    QStringList pending_;
    bool scrollPending_ = false;
    bool deferring_ = false;
    std::deque<int> blockLines_{1}; // lines per text block; the memo starts with one empty line
    int lines_ = 1;
    QTimer timer_;
    QElapsedTimer sinceFlush_;
    double flushMs_ = 0; // fixed cost of one flush (layout, scrolling, paint), smoothed
};
