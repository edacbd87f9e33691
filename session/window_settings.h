#pragma once

#include "session/servo_params.h"

#include <QRect>
#include <QString>
#include <optional>

class QSettings;

namespace velmor {

/// What the window remembers between runs, as the texts its boxes show, so that the file
/// stays readable (~/.config/Velmor/velmor.conf). Never the parameter boxes: those come from
/// the controller. Absent values stay empty / unset and leave the defaults in place.
struct WindowSettings {
    QString port, baud, dataBits, parity, stopBits;
    QString interval, step, prediv;
    std::optional<int> repeats; ///< step tests per click of Test
    std::optional<bool> autoFwRw, logAll;
    std::optional<QRect> geometry; ///< the window's normal geometry
    bool maximized = false;
    std::optional<int> errorChartHeight;
    QString servoRate;
    std::optional<bool> showTimeAxis, fitEachRun; ///< the charts' menu options
    QString lastFolder;                           ///< where the last file dialog ended
    std::optional<int> runsPanelWidth;            ///< the console | runs divider
    QString runsColumns; ///< the runs panel's column order and hidden columns

    /// nullopt when the file cannot be read or is damaged: the defaults are used then.
    static std::optional<WindowSettings> load(QSettings &settings);
    /// Returns false when the file could not be written.
    bool save(QSettings &settings) const;
};

/// Starting gains a tuning in the window could not write back because the device went away:
/// offered on the next connect to that port until written or forgotten. Kept in the same
/// store, apart from what is saved on close, so that it is on disk at once.
struct LostTuningStart {
    QString port;
    ServoParams params; ///< all eleven, as the controller listed or acknowledged them

    /// nullopt for none, or for a record that is incomplete or damaged.
    static std::optional<LostTuningStart> load(QSettings &settings);
    bool save(QSettings &settings) const;
    static void forget(QSettings &settings);
};
/// A window's geometry brought into a screen's available area: no larger than the area
/// (but never below `minimum`), moved so that as much of it as fits lies inside, its top
/// left corner always on the area.
QRect fitWindowToArea(const QRect &wanted, const QRect &area, const QSize &minimum);

} // namespace velmor
