/*
 * Wraps edits of a tuning document as undoable commands. Each redo() notes the present baseline
 * before it changes the document, and undo() hands back what the last redo() kept, so the two have
 * to alternate, beginning with redo().
 */
#include "session/run_commands.h"

#include "session/tuning_document.h"

#include <utility>

namespace velmor {

DeleteRunsCommand::DeleteRunsCommand(TuningDocument &document, QList<int> numbers)
    : document_(document), numbers_(std::move(numbers))
{
    setText(numbers_.size() == 1 ? QStringLiteral("delete run %1").arg(numbers_.first())
                                 : QStringLiteral("delete %1 runs").arg(numbers_.size()));
}

void DeleteRunsCommand::redo()
{
    baseline_ = document_.baseline();
    removed_ = document_.takeRuns(numbers_);
}

void DeleteRunsCommand::undo()
{
    // With baseline 3 and runs 3 and 5 deleted, 3 is handed back with the runs; with baseline 4
    // nothing is. The exchange leaves removed_ empty for the next redo() to fill.
    const bool baselineRemoved = baseline_ && numbers_.contains(*baseline_);
    document_.putBack(std::exchange(removed_, {}), baselineRemoved ? baseline_ : std::nullopt);
}

ClearRunsCommand::ClearRunsCommand(TuningDocument &document) : document_(document)
{
    setText(QStringLiteral("clear runs"));
}

void ClearRunsCommand::redo()
{
    baseline_ = document_.baseline();
    // The numbers are copied out first, so that no loop over the runs is under way when takeRuns
    // changes them.
    QList<int> numbers;
    for (const RunRecord &record : document_.runs())
        numbers << record.number;
    removed_ = document_.takeRuns(numbers);
}

void ClearRunsCommand::undo()
{
    document_.putBack(std::exchange(removed_, {}), baseline_);
}

BaselineCommand::BaselineCommand(TuningDocument &document, std::optional<int> number)
    : document_(document), number_(number)
{
    setText(number ? QStringLiteral("baseline run %1").arg(*number)
                   : QStringLiteral("no baseline"));
}

void BaselineCommand::redo()
{
    before_ = document_.baseline();
    document_.applyBaseline(number_);
}

void BaselineCommand::undo()
{
    document_.applyBaseline(before_);
}

} // namespace velmor
