#include "analysis/law_check.h"

#include <Eigen/Core>
#include <Eigen/QR>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmor {

namespace {

// Fewer usable samples than this give no trustworthy estimate.
constexpr int kMinSamples = 10;
// Share of the checked samples the written law must reproduce.
constexpr double kReproducedShare = 0.95;
// Regulator states carried through the replay, at most.
constexpr size_t kMaxStates = 64;
// Outputs are printed with at most this many decimals (the controller's fixed point); a value
// is printed with d decimals when it is within this share of a whole number of 10^-d, and a
// match allows this much beyond half the last decimal (the double's own rounding).
constexpr int kMaxDecimals = 6;
constexpr double kPrintedShare = 1e-6;
constexpr double kMatchSlack = 1e-9;
// A reading cannot be pinned down over a longer jump between two samples, counts.
constexpr int64_t kMaxReadingSpan = 64;
// Two replayed states with the same reading are one where their sums agree to this share.
constexpr double kSameSumShare = 1e-6;
// No drive counts this far: beyond it a sample is no reading.
constexpr double kMaxReading = 1e15;
// Outliers of the P, I, D fit: beyond 3 robust standard deviations (1.4826 times the median
// absolute residual) and a hundredth of the typical output, in up to 3 passes.
constexpr double kOutlierSigmas = 3;
constexpr double kMadToSigma = 1.4826;
constexpr double kOutlierFloorShare = 0.01;
constexpr int kOutlierPasses = 3;

// Half the last printed decimal of the outputs: the output matches within this.
double outputTolerance(const std::vector<double> &output)
{
    for (int decimals = 0; decimals <= kMaxDecimals; ++decimals) {
        const double scale = std::pow(10.0, decimals);
        const bool printed = std::all_of(output.begin(), output.end(), [&](double u) {
            const double v = u * scale;
            return std::abs(v - std::round(v)) <= kPrintedShare * std::max(1.0, std::abs(v));
        });
        if (printed)
            return 0.5 / scale + kMatchSlack;
    }
    return kPrintedShare;
}

struct ReplayState {
    int64_t error; // what the regulator read in the last cycle
    double sum;    // its error sum after that cycle
};

struct Replay {
    int checked = 0, reproduced = 0;
};

// Replays the written law on readings within a count of the streamed errors around each
// sample (the regulator reads the encoder somewhere between two samples).
Replay replayLaw(const StepResponse &run, const ControllerGains &g, size_t n)
{
    Replay out;
    const double tolerance = outputTolerance(run.output);
    const double clamp = std::abs(g.maxOutput);
    const double sumLimit = g.i != 0 ? std::abs(g.maxOutput / g.i) : 0;
    const auto clampSum = [&](double s) {
        return g.i != 0 ? std::clamp(s, -sumLimit, sumLimit) : s;
    };
    const auto law = [&](int64_t e, int64_t previous, double sum) {
        return std::clamp(g.p * double(e) + g.i * sum + g.d * double(e - previous), -clamp, clamp);
    };
    const auto readings = [&](size_t k, int64_t &lo, int64_t &hi) {
        const double a = run.error[k - 1], b = run.error[k];
        lo = int64_t(std::floor(std::min(a, b))) - 1;
        hi = int64_t(std::ceil(std::max(a, b))) + 1;
        return hi - lo <= kMaxReadingSpan;
    };
    std::vector<ReplayState> states, next;
    const auto keep = [&](const ReplayState &s) {
        for (const ReplayState &t : next)
            if (t.error == s.error &&
                std::abs(t.sum - s.sum) <= kSameSumShare * (1 + std::abs(s.sum)))
                return;
        if (next.size() < kMaxStates)
            next.push_back(s);
    };
    for (size_t k = 0; k < n; ++k)
        if (std::abs(run.error[k]) > kMaxReading)
            return out; // no reading to replay
    for (size_t k = 2; k < n; ++k) {
        const double u = run.output[k];
        int64_t lo = 0, hi = 0;
        const bool pinned = readings(k, lo, hi);
        const bool active = std::abs(u) > tolerance && std::abs(u) < clamp - tolerance;
        next.clear();
        if (pinned) {
            for (const ReplayState &s : states) {
                for (int64_t e = lo; e <= hi; ++e) {
                    if (double(std::llabs(e)) > g.maxFault)
                        continue; // a fault ends the run; such runs are not judged here
                    if (double(std::llabs(e)) <= g.deadband) {
                        if (std::abs(u) <= tolerance)
                            keep({e, s.sum});
                        continue;
                    }
                    const double sum = clampSum(s.sum + double(e));
                    if (std::abs(law(e, s.error, sum) - u) <= tolerance + kMatchSlack * std::abs(u))
                        keep({e, sum});
                }
            }
        }
        if (active && !states.empty()) {
            ++out.checked;
            if (!next.empty())
                ++out.reproduced;
        }
        if (active && next.empty() && pinned && k >= 3) {
            // Start (over) here: the sum is what this output says it was.
            int64_t plo = 0, phi = 0;
            readings(k - 1, plo, phi);
            for (int64_t previous = plo; previous <= phi; ++previous)
                for (int64_t e = lo; e <= hi; ++e) {
                    if (double(std::llabs(e)) <= g.deadband)
                        continue;
                    const double pd = g.p * double(e) + g.d * double(e - previous);
                    if (g.i != 0) {
                        const double sum = (u - pd) / g.i;
                        if (std::abs(sum) <= sumLimit * (1 + kMatchSlack))
                            keep({e, sum});
                    } else if (std::abs(pd - u) <= tolerance + kMatchSlack * std::abs(u)) {
                        keep({e, 0.0});
                    }
                }
            // Without an integral a start is a check of its own.
            if (g.i == 0 && states.empty()) {
                ++out.checked;
                if (!next.empty())
                    ++out.reproduced;
            }
        }
        states.swap(next);
    }
    return out;
}

QString describe(const char *name, double scale)
{
    return QStringLiteral("applied %1 is %2 \u00d7 written")
        .arg(QLatin1String(name))
        .arg(scale, 0, 'f', 2);
}

} // namespace

ControllerGains LawCheck::applied(const ControllerGains &written) const
{
    ControllerGains g = written;
    g.p *= pScale;
    g.i *= iScale;
    g.d *= dScale;
    return g;
}

ControllerGains LawCheck::toWritten(const ControllerGains &wanted) const
{
    ControllerGains g = wanted;
    g.p /= pScale;
    g.i /= iScale;
    g.d /= dScale;
    return g;
}

LawCheck checkLaw(const StepResponse &run, const ControllerGains &written, double tolerance)
{
    LawCheck check;
    if (run.prediv != 1) {
        check.reason = QStringLiteral("cannot check the gains at prediv %1: the outputs between "
                                      "the samples are missing")
                           .arg(run.prediv);
        return check;
    }
    const size_t n = std::min(run.error.size(), run.output.size());
    const bool withI = written.i != 0;
    const double clamp = std::abs(written.maxOutput);
    std::vector<size_t> rows;
    std::vector<double> sums(n, 0.0);
    double sum = 0;
    for (size_t k = 0; k < n; ++k) {
        const double e = run.error[k];
        if (!std::isfinite(e) || !std::isfinite(run.output[k])) {
            check.reason = QStringLiteral("non-finite sample");
            return check;
        }
        // The sum as the controller keeps it: not within the deadband, clamped by I.
        if (std::abs(e) > written.deadband) {
            sum += e;
            if (withI) {
                const double limit = std::abs(written.maxOutput / written.i);
                sum = std::clamp(sum, -limit, limit);
            }
        }
        sums[k] = sum;
        if (k >= 2 && std::abs(e) > written.deadband && std::abs(run.output[k]) < clamp)
            rows.push_back(k);
    }
    if (rows.size() < size_t(kMinSamples)) {
        check.reason =
            QStringLiteral("too few unclamped samples outside the deadband (%1)").arg(rows.size());
        return check;
    }
    const Replay replay = replayLaw(run, written, n);
    check.samplesChecked = replay.checked;
    check.samplesReproduced = replay.reproduced;
    if (replay.checked >= kMinSamples &&
        double(replay.reproduced) >= kReproducedShare * double(replay.checked)) {
        check.checked = true;
        check.reproduced = true;
        check.samplesUsed = replay.checked;
        check.p = written.p;
        check.i = withI ? written.i : std::numeric_limits<double>::quiet_NaN();
        check.d = written.d;
        return check;
    }
    const Eigen::Index cols = withI ? 3 : 2;
    Eigen::MatrixXd A(Eigen::Index(rows.size()), cols);
    Eigen::VectorXd u(Eigen::Index(rows.size()));
    for (size_t r = 0; r < rows.size(); ++r) {
        const size_t k = rows[r];
        const Eigen::Index row = Eigen::Index(r);
        A(row, 0) = run.error[k];
        A(row, 1) = run.error[k] - run.error[k - 1];
        if (withI)
            A(row, 2) = sums[k];
        u(row) = run.output[k];
    }
    // A streamed error can be a count off the one the regulator read (the shaft moved on
    // between the two), and times D that is a large residual: such samples are left out
    // and the fit repeated.
    Eigen::VectorXd theta = A.colPivHouseholderQr().solve(u);
    for (int pass = 0; pass < kOutlierPasses && theta.allFinite(); ++pass) {
        const Eigen::VectorXd residual = (A * theta - u).cwiseAbs();
        std::vector<double> sorted(residual.data(), residual.data() + residual.size());
        std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
        const double typical = u.cwiseAbs().mean();
        const double limit = std::max(kOutlierSigmas * kMadToSigma * sorted[sorted.size() / 2],
                                      kOutlierFloorShare * typical);
        std::vector<Eigen::Index> keep;
        for (Eigen::Index r = 0; r < residual.size(); ++r)
            if (residual(r) <= limit)
                keep.push_back(r);
        if (keep.size() == size_t(residual.size()) || keep.size() < size_t(kMinSamples))
            break;
        Eigen::MatrixXd kept(Eigen::Index(keep.size()), cols);
        Eigen::VectorXd keptU(Eigen::Index(keep.size()));
        for (size_t r = 0; r < keep.size(); ++r) {
            kept.row(Eigen::Index(r)) = A.row(keep[r]);
            keptU(Eigen::Index(r)) = u(keep[r]);
        }
        A = kept;
        u = keptU;
        theta = A.colPivHouseholderQr().solve(u);
    }
    if (!theta.allFinite()) {
        check.reason = QStringLiteral("the samples do not determine the gains");
        return check;
    }
    check.checked = true;
    check.samplesUsed = int(u.size());
    check.p = theta(0);
    check.d = theta(1);
    check.i = withI ? theta(2) : std::numeric_limits<double>::quiet_NaN();
    QStringList findings;
    const auto compare = [&](const char *name, double estimate, double given, double &scale) {
        if (given == 0 || !std::isfinite(estimate))
            return;
        const double ratio = estimate / given;
        if (std::abs(ratio - 1) > tolerance && ratio > 0) {
            scale = ratio;
            findings << describe(name, ratio);
        } else if (ratio <= 0) {
            findings
                << QStringLiteral("applied %1 has the wrong sign or is 0").arg(QLatin1String(name));
        }
    };
    compare("P", check.p, written.p, check.pScale);
    if (withI)
        compare("I", check.i, written.i, check.iScale);
    compare("D", check.d, written.d, check.dScale);
    check.finding = findings.join(QLatin1String("; "));
    return check;
}

} // namespace velmor
