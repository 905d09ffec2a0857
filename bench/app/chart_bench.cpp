// The home page's live telemetry as the UI thread pays for it, sample by sample: the home page in a
// real window of the app's page size (1301 x 739 by default) on a fake connection, fed the demo
// scenario's pedal and handbrake values (daemon/sim/scenarios/app_demo.json, 50 ms steps) as the
// service's items, the sampler on a manual clock: per 50 ms one item of each device, one tick and
// the window's repaint and flush, delivered at once. It prints the UI thread's CPU per sample
// (CLOCK_THREAD_CPUTIME_ID) over the run and, of that, the time in the window's repaints
// (UpdateRequest) and in the chart's paint events, and the device pixels the chart's repaints
// asked for per sample. Without a window system timer, a run is the same work every time:
// `valgrind --tool=callgrind --toggle-collect='*ChartBench::measured*'` counts it.
// Usage: app_chart_bench [samples=600] [width height]   (QT_SCALE_FACTOR, QT_QPA_PLATFORM as run)
#include "app/core/clock.h"
#include "app/core/device_hub.h"
#include "app/core/fake_connection.h"
#include "app/core/telemetry_controller.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/telemetry_chart.h"
#include "l10n/app_localizations.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPaintEvent>
#include <QPainter>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace tessard::app {
namespace {

double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The scenario's script of one device: the input of each 50 ms step, in a loop.
std::vector<QJsonObject> script(const QJsonObject& scenario, const QString& model) {
    std::vector<QJsonObject> out;
    for (const QJsonValue& d : scenario[QStringLiteral("devices")].toArray()) {
        if (d[QStringLiteral("model")].toString() != model) continue;
        for (const QJsonValue& s : d[QStringLiteral("script")][QStringLiteral("steps")].toArray())
            out.push_back(s[QStringLiteral("input")].toObject());
    }
    return out;
}

// The device pixels the chart's paint events ask for.
class Meter : public QObject {
public:
    double pixels = 0;
    QWidget* chart = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == chart && e->type() == QEvent::Paint) {
            const QRegion& r = static_cast<QPaintEvent*>(e)->region();
            const double dpr = chart->devicePixelRatioF();
            for (const QRect& rect : r) pixels += rect.width() * rect.height() * dpr * dpr;
        }
        return false;
    }
};

class BenchApplication : public QApplication {
public:
    using QApplication::QApplication;
    double repaintMs = 0;
    double chartMs = 0;
    QObject* chart = nullptr;
    bool notify(QObject* receiver, QEvent* e) override {
        const QEvent::Type type = e->type();
        const bool timed = type == QEvent::UpdateRequest || (receiver == chart && type == QEvent::Paint);
        const double t0 = timed ? cpuMs() : 0;
        const bool result = QApplication::notify(receiver, e);
        if (type == QEvent::UpdateRequest) repaintMs += cpuMs() - t0;
        if (receiver == chart && type == QEvent::Paint) chartMs += cpuMs() - t0;
        return result;
    }
};

class ChartBench {
public:
    ChartBench(FakeCall* stream, ManualPeriodicTimer* clock, const QJsonObject& scenario)
        : _stream(stream), _clock(clock) {
        _pedals = script(scenario, QStringLiteral("pedals_dac"));
        _handbrake = script(scenario, QStringLiteral("handbrake_basic"));
    }

    void step() {
        const QJsonObject p = _pedals.empty() ? QJsonObject() : _pedals[_i % _pedals.size()];
        const QJsonObject h = _handbrake.empty() ? QJsonObject() : _handbrake[_i % _handbrake.size()];
        ++_i;
        v1::DeviceUpdate u;
        auto* pedals = u.add_devices();
        pedals->set_model_id("pedals_dac");
        pedals->set_group("pedals");
        pedals->set_connected(true);
        const QJsonObject pi = p[QStringLiteral("pedals")].toObject();
        pedals->mutable_pedals()->set_throttle(pi[QStringLiteral("throttle")].toInt());
        pedals->mutable_pedals()->set_brake(pi[QStringLiteral("brake")].toInt());
        pedals->mutable_pedals()->set_clutch(pi[QStringLiteral("clutch")].toInt());
        auto* handbrake = u.add_devices();
        handbrake->set_model_id("handbrake_basic");
        handbrake->set_group("handbrake");
        handbrake->set_connected(true);
        handbrake->mutable_handbrake()->set_value(
            h[QStringLiteral("handbrake")].toObject()[QStringLiteral("value")].toInt());
        auto* shifter = u.add_devices();
        shifter->set_model_id("shifter_h");
        shifter->set_group("shifter");
        shifter->set_connected(true);
        // Two items per step, as two devices report.
        _stream->push(u);
        QCoreApplication::sendPostedEvents();
        _stream->push(u);
        QCoreApplication::sendPostedEvents();
        _clock->advance(std::chrono::milliseconds(TelemetryController::kTickMs));
        for (int pass = 0; pass < 4; ++pass) QCoreApplication::sendPostedEvents();
    }

    // The samples measured; kept out of line so that a callgrind run can count it alone.
    __attribute__((noinline)) void measured(int samples) {
        for (int k = 0; k < samples; ++k) step();
    }

private:
    FakeCall* _stream;
    ManualPeriodicTimer* _clock;
    std::vector<QJsonObject> _pedals;
    std::vector<QJsonObject> _handbrake;
    size_t _i = 0;
};

} // namespace
} // namespace tessard::app

int main(int argc, char** argv) {
    using namespace tessard::app;
    BenchApplication qapp(argc, argv);
    AppLocalizations::setCurrent(lookupAppLocalizations(QLocale(QLocale::English)));
    const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;
    const QSize size = argc > 3 ? QSize(std::atoi(argv[2]), std::atoi(argv[3])) : QSize(1301, 739);
    QFile file(QStringLiteral(TESSARD_SOURCE_DIR "/daemon/sim/scenarios/app_demo.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "app_chart_bench: no scenario\n");
        return 1;
    }
    const QJsonObject scenario = QJsonDocument::fromJson(file.readAll()).object();

    FakeConnection fake;
    DeviceHub hub;
    HomePage home(&hub, releaseNews(), {});
    home.resize(size);
    home.show();
    while (!home.windowHandle() || !home.windowHandle()->isExposed())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    for (int k = 0; k < 10; ++k) QCoreApplication::processEvents();
    auto timer = std::make_unique<ManualPeriodicTimer>();
    ManualPeriodicTimer* clock = timer.get();
    TelemetryController controller(&hub, nullptr, std::move(timer));
    TelemetryCard* card = home.telemetryCard();
    card->setController(&controller);
    hub.attach(&fake, QStringLiteral("3.1.4"));
    controller.setRunning(true);
    FakeCall* stream = fake.lastCall(TessardMethod::Subscribe);
    TelemetryChart* chart = card->chart();
    Meter meter;
    meter.chart = chart;
    chart->installEventFilter(&meter);
    qapp.chart = chart;

    ChartBench bench(stream, clock, scenario);
    // The rings filled and the cached pictures built, as on a page open for a while.
    for (int k = 0; k < 300; ++k) bench.step();
    qapp.repaintMs = qapp.chartMs = meter.pixels = 0;
    const int paints = chart->paintCount();
    const double c0 = cpuMs();
    bench.measured(samples);
    const double cpu = cpuMs() - c0;
    QJsonObject out;
    out["samples"] = samples;
    out["dpr"] = chart->devicePixelRatioF();
    out["chartSize"] = QJsonArray{chart->width(), chart->height()};
    out["cpuMsPerSample"] = cpu / samples;
    out["repaintMsPerSample"] = qapp.repaintMs / samples;
    out["chartPaintMsPerSample"] = qapp.chartMs / samples;
    out["chartPaintsPerSample"] = double(chart->paintCount() - paints) / samples;
    out["chartDevicePixelsPerSample"] = meter.pixels / samples;
    out["historyLength"] = controller.history()->length();
    out["historyValues"] = controller.history()->valueCount();
    out["exposed"] = chart->isExposed();
    std::printf("RESULT %s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    hub.shutdownStream();
    std::_Exit(0);
}
