#include "app/form1.h"

#include "serial/convert.h"

#include <QLocale>
#include <QSplitter>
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
        SplitterCharts = new QSplitter(Qt::Vertical, PanelCharts);
        SplitterCharts->setObjectName(QStringLiteral("SplitterCharts"));
        SplitterCharts->setOpaqueResize(true);
        auto *panelLayout = new QVBoxLayout(PanelCharts);
        panelLayout->setContentsMargins(PanelCharts->contentsMargins());
        panelLayout->addWidget(SplitterCharts);
    }
    SplitterCharts->addWidget(Error);
    SplitterCharts->addWidget(Output);
    // A drag below 100 px collapses Error; Output never gets lower than 100 px.
    Error->setMinimumHeight(100);
    Output->setMinimumHeight(100);
    SplitterCharts->setCollapsible(0, true);
    SplitterCharts->setCollapsible(1, false);
    SplitterCharts->setStretchFactor(0, 0);
    SplitterCharts->setStretchFactor(1, 1);

    const int errorHeight = errorChartHeight(PanelCharts->contentsRect().height());
    SplitterCharts->setSizes(
        {errorHeight, std::max(PanelCharts->contentsRect().height() - errorHeight, 0)});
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
