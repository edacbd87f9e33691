#pragma once

#include <QString>

namespace velmor {

/// A number as the panel shows it, never with an exponent. Below 10 000 in magnitude it has
/// `decimals` decimals, or with negative `decimals` four significant digits without trailing
/// zeros ("0.0032", "800"). From 10 000 on it has four significant digits and an SI prefix
/// k, M, G, T, P or E ("12.35k", "-4.558M"); beyond that it is "> 999E" or "< -999E". NaN or
/// infinity is "–"; a value that rounds to zero has no sign.
QString readableNumber(double value, int decimals);

} // namespace velmor
