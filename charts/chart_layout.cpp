#include "app/form1.h"

#include "serial/convert.h"

#include <QLocale>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

void TForm1::SetupChartLayout()
{
    // PanelTop keeps its height at the top; PanelCharts fills the rest of the window.
    PanelTop->setFixedHeight(PanelTop->height());
    const int clientHeight = height();
    PanelCharts->setGeometry(0, PanelTop->height(), width(), clientHeight - PanelTop->height());
    auto *windowLayout = new QVBoxLayout(centralwidget);
    windowLayout->setContentsMargins(0, 0, 0, 0);
    windowLayout->setSpacing(0);
    windowLayout->addWidget(PanelTop);
    windowLayout->addWidget(PanelCharts, 1);

    if (!SplitterCharts) {
        SplitterCharts = new ChartSplitter(PanelCharts);
        SplitterCharts->setObjectName(QStringLiteral("SplitterCharts"));
        SplitterCharts->setOpaqueResize(true);
        // The runs panel joins the charts on the right in a window too narrow for it above.
        auto *panelLayout = new QHBoxLayout(PanelCharts);
        panelLayout->setContentsMargins(PanelCharts->contentsMargins());
        panelLayout->setSpacing(0);
        panelLayout->addWidget(SplitterCharts, 1);
    }
    SplitterCharts->addWidget(Error);
    SplitterCharts->addWidget(Output);
    // One cursor runs over both: the plots share their edges and time range.
    TChart::AlignTimeAxes(*Error, *Output);
    // A drag below the minimum collapses Error; Output never gets lower than it. Below
    // about 120 px the axis labels and the legend crowd each other.
    Error->setMinimumHeight(ChartMinHeight);
    Output->setMinimumHeight(ChartMinHeight);
    SplitterCharts->setCollapsible(0, true);
    SplitterCharts->setCollapsible(1, false);
    SplitterCharts->setStretchFactor(0, 1);
    SplitterCharts->setStretchFactor(1, 1);

    const int total = PanelCharts->contentsRect().height();
    const int errorHeight = errorChartHeight(total);
    SplitterCharts->setSizes({errorHeight, std::max(total - errorHeight, 0)});
    SplitterCharts->setErrorShare(total >= 200 ? double(errorHeight) / total : 0.5);
    SplitterCharts->raise();
}

void TForm1::SetupChartAxesFromMF()
{
    const double MMax = velmor::paramLimit(EditM->text(), 100);
    const double FMax = velmor::paramLimit(EditF->text(), 1000);
    Output->SetLeftRange(-MMax, MMax);
    Error->SetLeftRange(-FMax, FMax);
    Output->Invalidate();
    Error->Invalidate();
}

void TForm1::EditMChange()
{
    SetupChartAxesFromMF();
}
void TForm1::EditFChange()
{
    SetupChartAxesFromMF();
}
