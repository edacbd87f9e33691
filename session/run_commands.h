#pragma once

#include "session/run_history.h"

#include <QList>
#include <QUndoCommand>
#include <optional>

// The edits of a tuning document that its undo stack undoes, after Qt's Undo Framework: each
// keeps what it takes away, so that undo() puts the document back as it was.

namespace velmor {

class TuningDocument;

/// Deleting runs keeps them, so that an undo restores them in their places, with the
/// baseline when it was one of them.
class DeleteRunsCommand : public QUndoCommand {
public:
    DeleteRunsCommand(TuningDocument &document, QList<int> numbers);
    void redo() override;
    void undo() override;

private:
    TuningDocument &document_;
    QList<int> numbers_;
    QList<RunRecord> removed_;
    std::optional<int> baseline_;
};

/// Clearing keeps every run and the baseline for the undo.
class ClearRunsCommand : public QUndoCommand {
public:
    explicit ClearRunsCommand(TuningDocument &document);
    void redo() override;
    void undo() override;

private:
    TuningDocument &document_;
    QList<RunRecord> removed_;
    std::optional<int> baseline_;
};

/// A new baseline (or none); the undo sets the one before.
class BaselineCommand : public QUndoCommand {
public:
    BaselineCommand(TuningDocument &document, std::optional<int> number);
    void redo() override;
    void undo() override;

private:
    TuningDocument &document_;
    std::optional<int> number_;
    std::optional<int> before_;
};

} // namespace velmor
