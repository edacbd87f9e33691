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
    for (int pass = 0; pass < 3 && theta.allFinite(); ++pass) {
        const Eigen::VectorXd residual = (A * theta - u).cwiseAbs();
        std::vector<double> sorted(residual.data(), residual.data() + residual.size());
        std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
        const double typical = u.cwiseAbs().mean();
        const double limit = std::max(3 * 1.4826 * sorted[sorted.size() / 2], 0.01 * typical);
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
