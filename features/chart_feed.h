#pragma once

#include <cstdint>

class TChart;

namespace velmor {
class TuningDocument;
struct PollSample;
struct Sample;
} // namespace velmor

/// What the live monitor, the step test and the auto-tuner plot on the two charts. The sample
/// counter (TimeIndex) and the live limit (MaxPoints) are the window's; the feed refers to them.
class ChartFeed {
public:
    ChartFeed(TChart &error, TChart &output, int32_t &timeIndex, const int32_t &maxPoints,
              const velmor::TuningDocument &doc);

    /// From X 0 on cleared charts, without step markers.
    void clear();
    /// X counts polls, not servo cycles, and no run is named.
    void countPolls();
    /// X in servo cycles for a test at this prediv.
    void setPrediv(int32_t prediv);
    /// One sample of a step test: error and output take turns on the counter.
    void plotTestSample(const velmor::Sample &sample);
    /// One poll: the counter first, then at most MaxPoints points per series.
    void plotPoll(const velmor::PollSample &sample);
    /// A finished run of the document: its markers, and the charts name it.
    void showRun(int runNumber);
    /// The settling band, the target and the rise and settling instants of a run.
    void showStepMarkers(int runNumber);

private:
    void advanceTimeIndex();

    TChart &error_;
    TChart &output_;
    int32_t &timeIndex_;
    const int32_t &maxPoints_;
    const velmor::TuningDocument &doc_;
};
