// A gated device page as the UI thread pays for it: the pedals page with no device, in a real
// window of the app's page size (1301 x 739 by default), its gate showing the blurred picture of
// the page beneath. It prints the UI thread's CPU and the wall time of the page's first showing
// (switched to in a stack, as the shell shows it, to its first frame with the gate's picture
// made), of its showing again (to its first frame, and with the picture made again after it), of
// a resize (the picture made again, to the next frame) and of the blur alone, in place,
// of a picture of the page's size, beside a full repaint of the page with the gate open (its
// anchor: what any frame of the page costs).
// Usage: app_gate_bench [resizes=10] [width height]   (QT_SCALE_FACTOR, QT_QPA_PLATFORM as run)
#include "app/core/device_hub.h"
#include "app/pages/pedals/pedals_page.h"
#include "app/widgets/blur.h"
#include "app/widgets/device_gate.h"
#include "l10n/app_localizations.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStackedWidget>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void settle() {
    for (int k = 0; k < 4; ++k) QCoreApplication::processEvents();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The CPU and wall time of f and the events it leaves, to the frame it asks for.
template <typename F>
std::pair<double, double> timed(QWidget* window, F f) {
    QElapsedTimer wall;
    wall.start();
    const double c0 = cpuMs();
    f();
    settle();
    if (window->windowHandle()) window->repaint();
    return {cpuMs() - c0, wall.nsecsElapsed() / 1e6};
}

} // namespace

int main(int argc, char** argv) {
    using namespace tessard::app;
    QApplication qapp(argc, argv);
    AppLocalizations::setCurrent(lookupAppLocalizations(QLocale(QLocale::English)));
    const int resizes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const QSize size = argc > 3 ? QSize(std::atoi(argv[2]), std::atoi(argv[3])) : QSize(1301, 739);

    // The page beside another in a stack, shown by switching to it as the shell does.
    DeviceHub hub;
    QStackedWidget stack;
    auto* blank = new QWidget;
    auto* page = new PedalsPage(&hub);
    stack.addWidget(blank);
    stack.addWidget(page);
    stack.resize(size);
    stack.show();
    while (!stack.windowHandle() || !stack.windowHandle()->isExposed())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    settle();
    const auto [showCpu, showWall] = timed(&stack, [&] { stack.setCurrentWidget(page); });
    settle();
    if (!page->gate()->layer()) {
        std::fprintf(stderr, "app_gate_bench: the page is not gated\n");
        return 1;
    }
    std::vector<double> resizeCpu, resizeWall, repaintCpu, blurCpu;
    for (int k = 0; k < resizes; ++k) {
        const auto [c, w] = timed(&stack, [&] { stack.resize(size + QSize(k % 2 ? 0 : 1, 0)); });
        resizeCpu.push_back(c);
        resizeWall.push_back(w);
    }
    // Shown again from the stack: to its first frame, and with the picture made again after it.
    std::vector<double> firstCpu, firstWall, againCpu;
    for (int k = 0; k < resizes; ++k) {
        stack.setCurrentWidget(blank);
        settle();
        QElapsedTimer wall;
        wall.start();
        const double c0 = cpuMs();
        stack.setCurrentWidget(page);
        stack.repaint();
        firstCpu.push_back(cpuMs() - c0);
        firstWall.push_back(wall.nsecsElapsed() / 1e6);
        settle();
        stack.repaint();
        againCpu.push_back(cpuMs() - c0);
    }
    const qreal dpr = page->devicePixelRatioF();
    QImage grab(page->size() * dpr, QImage::Format_ARGB32_Premultiplied);
    grab.setDevicePixelRatio(dpr);
    page->gate()->child()->render(&grab);
    // The blur as the gate runs it: in place, over pixels already in use.
    QImage work = grab.copy();
    for (int k = 0; k < resizes; ++k) {
        std::memcpy(work.bits(), grab.constBits(), grab.sizeInBytes());
        const double c0 = cpuMs();
        blurInPlace(work, kGateBlurSigma * dpr);
        blurCpu.push_back(cpuMs() - c0);
    }
    // The anchor: a frame of the page itself, the gate's layer hidden.
    page->gate()->layer()->hide();
    settle();
    for (int k = 0; k < resizes; ++k) {
        const double c0 = cpuMs();
        stack.repaint();
        repaintCpu.push_back(cpuMs() - c0);
    }
    QJsonObject out;
    out["dpr"] = dpr;
    out["showCpuMs"] = showCpu;
    out["showWallMs"] = showWall;
    out["reshowFirstFrameCpuMs"] = median(firstCpu);
    out["reshowFirstFrameWallMs"] = median(firstWall);
    out["reshowAllCpuMs"] = median(againCpu);
    out["resizeCpuMs"] = median(resizeCpu);
    out["resizeWallMs"] = median(resizeWall);
    out["blurCpuMs"] = median(blurCpu);
    out["fullRepaintCpuMs"] = median(repaintCpu);
    std::printf("RESULT %s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    std::_Exit(0);
}
