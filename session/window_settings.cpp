/*
 * Moves window preferences, and a set of unwritten starting gains, between plain structs and a
 * QSettings store. The two loaders share readers that turn missing, oversized or malformed entries
 * into an empty text or nullopt, but they treat such entries differently: window settings drop a
 * bad entry and keep the rest, while one bad entry voids the whole gains record. The gains live
 * under a group of their own, so saving the window settings leaves them alone and forgetting them
 * removes nothing else. Both savers sync before they report success. The last function is
 * independent of the store and works on rectangles alone.
 */
#include "session/window_settings.h"

#include <QLocale>
#include <QSettings>
#include <algorithm>

namespace velmor {

namespace {

// Texts longer than this are not something a box ever held.
constexpr int MaxTextLength = 256;

// An overlong text is dropped whole, not cut: with the default limit 256 characters are kept and
// 257 give an empty string, the same result as a missing key.
QString text(const QSettings &s, const char *key, int maxLength = MaxTextLength)
{
    const QVariant v = s.value(QLatin1String(key));
    if (!v.canConvert<QString>())
        return {};
    const QString t = v.toString();
    return t.size() <= maxLength ? t : QString();
}

// A folder name may be as long as the system allows.
constexpr int MaxPathLength = 4096;

// Case does not matter, but other spellings such as "1" or "yes" give nullopt, so a caller can
// tell an unset flag from a false one.
std::optional<bool> flag(const QSettings &s, const char *key)
{
    const QString t = text(s, key).toLower();
    if (t == QLatin1String("true"))
        return true;
    if (t == QLatin1String("false"))
        return false;
    return std::nullopt;
}

std::optional<int> number(const QSettings &s, const char *key, int lo, int hi)
{
    bool ok = false;
    const int v = text(s, key).toInt(&ok);
    // Out of range means unset, not clamped: a stored 21 for a range of 1 to 20 gives nullopt.
    // Empty text fails in toInt and ends the same way.
    return ok && v >= lo && v <= hi ? std::optional<int>(v) : std::nullopt;
}

constexpr int MaxPixels = 100000;
constexpr int MaxRepeats = 20;

} // namespace

std::optional<WindowSettings> WindowSettings::load(QSettings &s)
{
    if (s.status() != QSettings::NoError)
        return std::nullopt;
    WindowSettings u;
    u.port = text(s, "port/name");
    u.baud = text(s, "port/baud");
    u.dataBits = text(s, "port/data");
    u.parity = text(s, "port/parity");
    u.stopBits = text(s, "port/stop");
    u.interval = text(s, "monitor/interval");
    u.step = text(s, "test/step");
    u.prediv = text(s, "test/prediv");
    u.repeats = number(s, "test/repeats", 1, MaxRepeats);
    u.autoFwRw = flag(s, "test/autoFwRw");
    u.logAll = flag(s, "console/logAll");
    // Negative positions are valid, since a screen can lie to the left of or above the primary
    // one.
    const auto x = number(s, "window/x", -MaxPixels, MaxPixels);
    const auto y = number(s, "window/y", -MaxPixels, MaxPixels);
    const auto w = number(s, "window/width", 1, MaxPixels);
    const auto h = number(s, "window/height", 1, MaxPixels);
    // All four or none: a rectangle built from part of them would mix stored and made-up values.
    if (x && y && w && h)
        u.geometry = QRect(*x, *y, *w, *h);
    u.maximized = flag(s, "window/maximized").value_or(false);
    u.errorChartHeight = number(s, "charts/errorHeight", 0, MaxPixels);
    u.servoRate = text(s, "runs/servoRateHz");
    u.showTimeAxis = flag(s, "charts/showTimeAxis");
    u.fitEachRun = flag(s, "charts/fitEachRun");
    u.lastFolder = text(s, "files/lastFolder", MaxPathLength);
    u.runsPanelWidth = number(s, "runs/panelWidth", 0, MaxPixels);
    u.runsColumns = text(s, "runs/columns");
    // A file that parsed but says nothing sensible is as good as none.
    return s.status() == QSettings::NoError ? std::optional<WindowSettings>(u) : std::nullopt;
}

bool WindowSettings::save(QSettings &s) const
{
    s.setValue(QStringLiteral("port/name"), port);
    s.setValue(QStringLiteral("port/baud"), baud);
    s.setValue(QStringLiteral("port/data"), dataBits);
    s.setValue(QStringLiteral("port/parity"), parity);
    s.setValue(QStringLiteral("port/stop"), stopBits);
    s.setValue(QStringLiteral("monitor/interval"), interval);
    s.setValue(QStringLiteral("test/step"), step);
    s.setValue(QStringLiteral("test/prediv"), prediv);
    // An unset optional is skipped rather than removed, so a value already in the store survives
    // this save.
    if (repeats)
        s.setValue(QStringLiteral("test/repeats"), *repeats);
    // Written as text because flag() accepts only the words true and false.
    if (autoFwRw)
        s.setValue(QStringLiteral("test/autoFwRw"), *autoFwRw ? "true" : "false");
    if (logAll)
        s.setValue(QStringLiteral("console/logAll"), *logAll ? "true" : "false");
    if (geometry) {
        s.setValue(QStringLiteral("window/x"), geometry->x());
        s.setValue(QStringLiteral("window/y"), geometry->y());
        s.setValue(QStringLiteral("window/width"), geometry->width());
        s.setValue(QStringLiteral("window/height"), geometry->height());
    }
    s.setValue(QStringLiteral("window/maximized"), maximized ? "true" : "false");
    if (errorChartHeight)
        s.setValue(QStringLiteral("charts/errorHeight"), *errorChartHeight);
    s.setValue(QStringLiteral("runs/servoRateHz"), servoRate);
    if (showTimeAxis)
        s.setValue(QStringLiteral("charts/showTimeAxis"), *showTimeAxis ? "true" : "false");
    if (fitEachRun)
        s.setValue(QStringLiteral("charts/fitEachRun"), *fitEachRun ? "true" : "false");
    if (!lastFolder.isEmpty())
        s.setValue(QStringLiteral("files/lastFolder"), lastFolder);
    if (runsPanelWidth)
        s.setValue(QStringLiteral("runs/panelWidth"), *runsPanelWidth);
    if (!runsColumns.isEmpty())
        s.setValue(QStringLiteral("runs/columns"), runsColumns);
    // Forces the write now, so that the status below covers it.
    s.sync();
    return s.status() == QSettings::NoError;
}

namespace {

const QString LostGroup = QStringLiteral("lostTuningStart");

QString lostKey(const QString &name)
{
    return LostGroup + QLatin1Char('/') + name;
}

} // namespace

std::optional<LostTuningStart> LostTuningStart::load(QSettings &s)
{
    if (s.status() != QSettings::NoError)
        return std::nullopt;
    LostTuningStart r;
    r.port = text(s, lostKey(QStringLiteral("port")).toLatin1().constData(), MaxPathLength);
    if (r.port.isEmpty())
        return std::nullopt;
    for (int k = 0; k < ParamCount; ++k) {
        const QString key = lostKey(paramName(SettingKey(k)));
        // Entries are looked up by parameter name, so a record stored under a different name
        // counts as incomplete.
        if (!s.contains(key))
            return std::nullopt;
        r.params.set(SettingKey(k), text(s, key.toLatin1().constData()));
        if (r.params.values[size_t(k)].isEmpty()) // would go out as 0
            return std::nullopt;
    }
    // Written back as they stand: a text the write would send as 0 makes the record void.
    if (!encoderModeOfText(r.params.value(SettingKey::EncoderMode)) ||
        !defaultedParameters(r.params.inputs(), QLocale().groupSeparator()).isEmpty())
        return std::nullopt;
    return r;
}

// Nothing is checked here: a record with an empty port or parameter is written, but load() will
// refuse it.
bool LostTuningStart::save(QSettings &s) const
{
    s.setValue(lostKey(QStringLiteral("port")), port);
    for (int k = 0; k < ParamCount; ++k)
        s.setValue(lostKey(paramName(SettingKey(k))), params.values[size_t(k)]);
    s.sync();
    return s.status() == QSettings::NoError;
}

void LostTuningStart::forget(QSettings &s)
{
    // Removing the group name takes every key below it, the port included.
    s.remove(LostGroup);
    s.sync();
}

QRect fitWindowToArea(const QRect &wanted, const QRect &area, const QSize &minimum)
{
    if (!area.isValid())
        return wanted;
    // The minimum is applied last and so wins: an area 1000 wide with a minimum of 1200 gives
    // 1200.
    const int width = std::max(std::min(wanted.width(), area.width()), minimum.width());
    const int height = std::max(std::min(wanted.height(), area.height()), minimum.height());
    // Right or below the area first, then left or above: a window larger than the area
    // keeps its title bar and left edge on the screen.
    const int x = std::max(std::min(wanted.x(), area.x() + area.width() - width), area.x());
    // Uses y plus height because QRect::bottom() is one less. With an area of 1920x1080 at 0,0, a
    // window of 800x600 wanted at 1800,900 lands at 1120,480.
    const int y = std::max(std::min(wanted.y(), area.y() + area.height() - height), area.y());
    return QRect(x, y, width, height);
}

} // namespace velmor
