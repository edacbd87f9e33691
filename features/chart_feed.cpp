/*
 * Feeds the error and output charts from live polls, step tests and finished runs. Tests and polls
 * share one sample counter but advance it differently, so clear() and the right X scale, from
 * setPrediv() or countPolls(), belong before a new kind of plot. Finished runs are looked up in
 * the document, and their markers are converted to the error chart's coordinates.
 */
#include "features/chart_feed.h"

#include "charts/chart.h"
#include "charts/run_axis.h"
#include "serial/protocol.h"
#include "session/controller.h"
#include "session/tuning_document.h"

#include <cmath>

ChartFeed::ChartFeed(TChart &error, TChart &output, int32_t &timeIndex, const int32_t &maxPoints,
                     const velmor::TuningDocument &doc)
    : error_(error), output_(output), timeIndex_(timeIndex), maxPoints_(maxPoints), doc_(doc)
{
}

void ChartFeed::clear()
{
    timeIndex_ = 0;
    error_.Series().Clear();
    output_.Series().Clear();
    error_.SetStepMarkers(std::nullopt);
}

void ChartFeed::countPolls()
{
    for (TChart *chart : {&error_, &output_}) {
        // NaN says that X has no length in servo cycles.
        chart->SetCyclesPerX(std::nan(""));
        chart->SetCurrentName(QString());
    }
}

void ChartFeed::setPrediv(int32_t prediv)
{
    error_.SetCyclesPerX(velmor::chartCyclesPerX(prediv));
    // Each output sample is plotted one X after the error sample of its period.
    output_.SetCyclesPerX(velmor::chartCyclesPerX(prediv), 1);
}

void ChartFeed::advanceTimeIndex()
{
    // Wraps instead of overflowing after 2^31 samples.
    timeIndex_ = int32_t(uint32_t(timeIndex_) + 1u);
}

void ChartFeed::plotTestSample(const velmor::Sample &sample)
{
    // Plotted first, then counted: after clear() an error sample lands on X 0, the output on 1 and
    // the next error on 2.
    if (sample.kind == velmor::SampleKind::Error)
        error_.Series().Add(timeIndex_, sample.error);
    else
        output_.Series().Add(timeIndex_, sample.output);
    advanceTimeIndex();
}

void ChartFeed::plotPoll(const velmor::PollSample &sample)
{
    // Counted once per poll, so error and output of the same poll share an X.
    advanceTimeIndex();
    TLineSeries &error = error_.Series();
    TLineSeries &output = output_.Series();
    if (sample.hasError)
        error.Add(timeIndex_, sample.error);
    if (sample.hasOutput)
        output.Add(timeIndex_, sample.output);
    // A loop rather than a single delete, so that a lowered limit takes effect at the next poll.
    while (error.Count() > maxPoints_)
        error.DeleteFirst();
    while (output.Count() > maxPoints_)
        output.DeleteFirst();
}

void ChartFeed::showRun(int runNumber)
{
    showStepMarkers(runNumber);
    for (TChart *chart : {&error_, &output_}) {
        chart->SetCurrentRun(runNumber);
        chart->RunFinished();
    }
}

void ChartFeed::showStepMarkers(int runNumber)
{
    const velmor::RunRecord *record = doc_.find(runNumber);
    // Clears the markers, or those of the run shown before would remain.
    if (!record || !record->metrics.valid) {
        error_.SetStepMarkers(std::nullopt);
        return;
    }
    const velmor::StepRun &run = record->run;
    const velmor::StepInfo &info = record->metrics.byLastSample;
    // The deadband-aware band around the final position, drawn in error counts (e = step - y).
    const auto [low, high] =
        velmor::settlingBand(info.finalValue, velmor::stepSamples(run).deadband);
    auto xOfTime = [&](double cycles) {
        if (!std::isfinite(cycles) || run.prediv <= 0)
            return std::nan("");
        // Rounds to the nearest sample: at prediv 4, 11 cycles give 2.75 and so sample 3. An
        // instant outside the recorded samples becomes NaN.
        const auto k = std::llround(cycles / run.prediv);
        return k >= 0 && size_t(k) < run.error.size() ? velmor::chartX(run, size_t(k), false)
                                                      : std::nan("");
    };
    StepMarkers markers;
    // Subtracting from the step swaps the ends: step 100 with a band of 98 to 103 gives errors
    // from -3 to 2, and a half width of 2.5.
    markers.bandLow = double(run.step) - high;
    markers.bandHigh = double(run.step) - low;
    // In error counts the command is at 0.
    markers.target = 0;
    markers.bandHalfWidth = (high - low) / 2;
    markers.riseStartX = xOfTime(info.riseStart);
    // If either term is NaN the sum is too, and xOfTime() passes that on.
    markers.riseEndX = xOfTime(info.riseStart + info.riseTime);
    markers.settlingX = xOfTime(info.settlingTimeDeadband);
    error_.SetStepMarkers(markers);
}
