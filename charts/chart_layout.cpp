#include "app/form1.h"

#include "charts/chart.h"
#include "charts/chart_splitter.h"
#include "ui_form1.h"

#include "serial/convert.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

void TForm1::SetupChartLayout()
{
    // PanelTop keeps its height at the top; PanelCharts fills the rest of the window.
    ui->PanelTop->setFixedHeight(ui->PanelTop->height());
    const int clientHeight = height();
    ui->PanelCharts->setGeometry(0, ui->PanelTop->height(), width(),
                                 clientHeight - ui->PanelTop->height());
    auto *windowLayout = new QVBoxLayout(ui->centralwidget);
    windowLayout->setContentsMargins(0, 0, 0, 0);
    windowLayout->setSpacing(0);
    windowLayout->addWidget(ui->PanelTop);
    windowLayout->addWidget(ui->PanelCharts, 1);

    if (!SplitterCharts) {
        SplitterCharts = new ChartSplitter(ui->PanelCharts);
        SplitterCharts->setObjectName(QStringLiteral("SplitterCharts"));
        SplitterCharts->setOpaqueResize(true);
        // The runs panel joins the charts on the right in a window too narrow for it above.
        auto *panelLayout = new QHBoxLayout(ui->PanelCharts);
        panelLayout->setContentsMargins(ui->PanelCharts->contentsMargins());
        panelLayout->setSpacing(0);
        panelLayout->addWidget(SplitterCharts, 1);
    }
    SplitterCharts->addWidget(ui->Error);
    SplitterCharts->addWidget(ui->Output);
    // One cursor runs over both: the plots share their edges and time range.
    TChart::AlignTimeAxes(*ui->Error, *ui->Output);
    // A drag below the minimum collapses Error; Output never gets lower than it. Below
    // about 120 px the axis labels and the legend crowd each other.
    ui->Error->setMinimumHeight(ChartMinHeight);
    ui->Output->setMinimumHeight(ChartMinHeight);
    SplitterCharts->setCollapsible(0, true);
    SplitterCharts->setCollapsible(1, false);
    SplitterCharts->setStretchFactor(0, 1);
    SplitterCharts->setStretchFactor(1, 1);

    const int total = ui->PanelCharts->contentsRect().height();
    const int errorHeight = errorChartHeight(total);
    SplitterCharts->setSizes({errorHeight, std::max(total - errorHeight, 0)});
    SplitterCharts->setErrorShare(total >= 200 ? double(errorHeight) / total : 0.5);
    SplitterCharts->raise();
    // One cursor over both charts: the readout shows error and output at the same time.
    connect(ui->Error, &TChart::cursorMoved, ui->Output, &TChart::setCursorX);
    connect(ui->Output, &TChart::cursorMoved, ui->Error, &TChart::setCursorX);
    // The two menu options are the window's, whichever chart they were set in.
    for (auto [from, to] : {std::pair{ui->Error, ui->Output}, std::pair{ui->Output, ui->Error}}) {
        connect(from, &TChart::showTimeAxisChanged, to, &TChart::SetShowTimeAxis);
        connect(from, &TChart::fitEachRunChanged, to, &TChart::SetFitEachRun);
    }
}

void TForm1::SetupChartAxesFromMF()
{
    const double MMax = velmor::paramLimit(ui->EditM->text(), 100);
    const double FMax = velmor::paramLimit(ui->EditF->text(), 1000);
    ui->Output->SetLeftRange(-MMax, MMax);
    ui->Error->SetLeftRange(-FMax, FMax);
    ui->Output->Invalidate();
    ui->Error->Invalidate();
}

void TForm1::EditMChange()
{
    SetupChartAxesFromMF();
}
void TForm1::EditFChange()
{
    SetupChartAxesFromMF();
}
