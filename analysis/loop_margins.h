#pragma once

#include "analysis/controller_law.h"
#include "analysis/drive_model.h"

#include <limits>
#include <vector>

// Stability margins of the sampled loop: the law's linear part (P, I, D; no deadband, clamp,
// friction, load, play or quantization) times the drive model's linear part with its delay
// and coupling, one sample per servo cycle.

namespace velmor {

struct FrequencyPoint {
    double radPerCycle = 0; ///< up to pi, the Nyquist frequency of the servo cycle
    double magnitudeDb = 0; ///< of the loop gain L
    double phaseDeg = 0;    ///< of L, unwrapped from the lowest frequency
};

struct LoopMargins {
    bool stable = false; ///< every closed-loop pole inside the unit circle
    /// 1 / |L| where the phase crosses -180 deg with |L| < 1 (the smallest); infinite when it
    /// never does.
    double gainMargin = std::numeric_limits<double>::infinity();
    /// The angle between L and -1 where |L| crosses 1 (the smallest; 180 deg + phase at an
    /// ordinary crossover); infinite when it never does.
    double phaseMarginDeg = std::numeric_limits<double>::infinity();
    double ms = std::numeric_limits<double>::infinity(); ///< peak of |1 / (1 + L)|
    /// The gain crossover, where |L| = 1 and the phase margin is read (python-control's wcp,
    /// "the crossover frequency of the phase margin"); NaN when |L| never crosses 1.
    double gainCrossoverRadPerCycle = std::numeric_limits<double>::quiet_NaN();
    /// The phase crossover, where the phase is -180 deg and the gain margin is read
    /// (python-control's wcg); NaN when the gain margin is infinite.
    double phaseCrossoverRadPerCycle = std::numeric_limits<double>::quiet_NaN();
};

/// L(e^jw) = C G: C = p + i z/(z - 1) + d (1 - 1/z) (the sum includes this cycle's error),
/// G the drive model's linear part (driveTransferFunction): for a rigid drive
/// (1 - a) k (z + 1) z^-delay / (2 (z - 1)(z - a)).
/// `points` frequencies spaced logarithmically from 1e-4 to pi rad per cycle.
std::vector<FrequencyPoint> loopFrequencyResponse(const DriveModel &drive,
                                                  const ControllerGains &gains, int points = 400);

/// Gain and phase margin with their crossovers and the peak sensitivity, on the same
/// frequency grid with the crossings interpolated (in log frequency); stability from the
/// roots of the characteristic polynomial.
LoopMargins loopMargins(const DriveModel &drive, const ControllerGains &gains, int points = 400);

} // namespace velmor
