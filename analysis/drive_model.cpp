#include "analysis/drive_model.h"

#include "analysis/controller_law.h"

#include <algorithm>
#include <cmath>

namespace velmor {

bool DriveModel::valid() const
{
    return std::isfinite(k) && k > 0 && std::isfinite(tauCycles) && tauCycles > 0 &&
           delayCycles >= 0 && delayCycles <= MaxDelay && std::isfinite(friction) && friction >= 0;
}

double DriveModel::pole() const
{
    return std::exp(-1.0 / tauCycles);
}

double DriveModel::acceleration() const
{
    // -expm1 keeps the digits when tau is long and a is close to 1.
    return -std::expm1(-1.0 / tauCycles) * k;
}

DriveState::DriveState(const DriveModel &model, double position)
    : a_(model.pole()), b_(model.acceleration()), friction_(model.friction), x_(position),
      pending_(size_t(std::max(model.delayCycles, 0)), 0.0)
{
}

bool DriveState::restsInCount() const
{
    if (std::any_of(pending_.begin(), pending_.end(), [](double u) { return u != 0; }))
        return false;
    if (v_ == 0)
        return true;
    // The speeds still to come sum to at most |v| a / (1 - a); the mean of two steps adds
    // half of |v| more.
    const double coast = std::abs(v_) * (a_ / (1 - a_) + 0.5);
    const double inCount = x_ - std::floor(x_);
    return std::isfinite(coast) && coast < std::min(inCount, 1 - inCount);
}

} // namespace velmor
