#include "session/recovery_file.h"

#include "session/session_file.h"
#include "session/tuning_document.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace velmor {

RecoveryFile::RecoveryFile(TuningDocument &document, QObject *parent)
    : QObject(parent), document_(document)
{
    // Both come once the document's state is final, modified flag included.
    connect(&document_, &TuningDocument::changed, this, &RecoveryFile::keep);
    connect(&document_, &TuningDocument::modifiedChanged, this, [this](bool modified) {
        if (!modified)
            keep();
    });
}

QString RecoveryFile::standardPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QStringLiteral("/recovery.json");
}

RecoveryFile::Found RecoveryFile::use(const QString &path)
{
    path_ = path;
    found_.reset();
    Found found;
    if (path.isEmpty() || !QFileInfo::exists(path))
        return found;
    auto loaded = loadSession(path);
    if (const QString *error = std::get_if<QString>(&loaded)) {
        // Never deleted: it may hold the only copy of an afternoon's runs.
        found.damaged = *error;
        found.keptAs = path + QStringLiteral(".damaged-") +
                       QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QFile::rename(path, found.keptAs);
        return found;
    }
    RunHistory history = std::get<RunHistory>(std::move(loaded));
    if (history.size() == 0) {
        QFile::remove(path);
        return found;
    }
    found.runs = history.size();
    found_ = std::move(history);
    return found;
}

int RecoveryFile::restore()
{
    if (!found_)
        return 0;
    RunHistory recovered = std::move(*found_);
    found_.reset();
    // Runs made while the offer waited come after the recovered ones.
    for (const RunRecord &record : document_.runs())
        recovered.add(record.run);
    // Modified from here on: the document's signal has the copy written at once.
    document_.adoptUnsaved(std::move(recovered));
    return document_.runs().size();
}

void RecoveryFile::discard()
{
    if (!found_)
        return;
    found_.reset();
    remove();
}

void RecoveryFile::closedCleanly()
{
    if (!found_)
        remove();
}

void RecoveryFile::keep()
{
    // While the offer waits, the old file is what a second crash must not lose.
    if (path_.isEmpty() || found_)
        return;
    if (!document_.isModified() || document_.runs().isEmpty()) {
        remove();
        return;
    }
    QDir().mkpath(QFileInfo(path_).absolutePath());
    const QString error = document_.writeCopy(path_);
    if (!error.isEmpty())
        emit copyFailed(error);
}

void RecoveryFile::remove()
{
    if (!path_.isEmpty() && !found_)
        QFile::remove(path_);
}

} // namespace velmor
