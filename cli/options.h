#pragma once

#include <QString>
#include <optional>

// What each option accepts. The limits the controller sets are the window's: these call the
// same checks rather than restating them.

namespace velmor::cli {

bool isNonEmpty(const QString &text);
bool isPositiveInt(const QString &text);
bool isParity(const QString &text);
bool isStopBits(const QString &text);
bool isPollInterval(const QString &text);
bool isPollCount(const QString &text);
bool isStep(const QString &text);
bool isPrediv(const QString &text);
bool isCycleRate(const QString &text);
bool isLimit(const QString &text);
/// Repeats of one step test: 1 to 100.
bool isRepeatCount(const QString &text);

std::optional<int32_t> intOf(const QString &text);
/// A finite decimal number with '.', or nothing.
std::optional<double> numberOf(const QString &text);

} // namespace velmor::cli
