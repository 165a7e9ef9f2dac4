// Cost of turning one input event into the encoded control message, and the move rate that
// continuous pointer motion produces. Prints figures; asserts nothing.
#include "input/pointer_mapping.h"
#include "input/remote_surface.h"
#include "platform/clock.h"
#include "services/control_messages.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace korvalen;
using Clock = std::chrono::steady_clock;

namespace {

qsizetype sink = 0;  // keeps the work observable

// The UTF-8 conversion happens here, so its cost falls inside the timed span; the byte total also
// lets the real-clock loop in main tell whether a call to hover sent a message.
void hand(const QString& text) { sink += QByteArray(text.toUtf8()).size(); }

// All three are in microseconds.
struct Figures { double p50, p99, max; };

// Each call is timed on its own, so a sample also holds the cost of reading the clock. The count
// must be at least 1, since an empty list has no median or last element.
Figures measure(int count, const std::function<void(int)>& one) {
    std::vector<double> micros;
    micros.reserve(count);
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        one(i);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    // The indices point into the sorted samples: with 5000 of them, p50 is element 2500 and p99 is
    // element 4950.
    return {micros[count / 2], micros[count * 99 / 100], micros.back()};
}

void print(const char* what, int count, Figures f) {
    std::printf("%-34s n=%d  p50 %.2f us  p99 %.2f us  max %.2f us\n", what, count, f.p50, f.p99, f.max);
}

// The hover path: position -> fractions -> spacing test -> message -> text.
void hover(const QMouseEvent& event, qint64& lastMoveAt, qint64 now, QSizeF view) {
    const auto n = normalizePoint(view, 1920, 1080, event.position());
    // A move that is dropped leaves lastMoveAt alone, so spacing runs from the last move sent and
    // not from the last event seen.
    if (!n || !moveIntervalElapsed(lastMoveAt, now)) return;
    lastMoveAt = now;
    hand(ControlMessages::encode(ControlMessages::move(n->x(), n->y())));
}

// The key path: the surface's typed key, then the message.
void key(const QKeyEvent& event) {
    const auto k = remoteKeyOf(event);
    // F11 and Escape stop here only as first presses; their repeats and releases would still be
    // encoded.
    if (!k || (k->kind == RemoteKey::Kind::Down && (k->f11 || k->escape))) return;
    hand(ControlMessages::encode(ControlMessages::key(k->code, k->label, k->down(),
                                                      k->kind == RemoteKey::Kind::Repeat, k->modifiers)));
}

void wheel(const QWheelEvent& event) {
    const auto d = scrollDeltaFromWheel(event.angleDelta(), event.pixelDelta(), event.phase(),
                                        wheelPixelsPerNotch());
    if (d) hand(ControlMessages::encode(ControlMessages::wheel(d->x(), d->y())));
}

}  // namespace

int main(int argc, char** argv) {
    // The platform plugin is chosen while QGuiApplication is constructed, so the variable has to
    // be set before that.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int count = 5000;
    const QSizeF view(1000, 800);

    // The events of all three kinds are built ahead of the measurements, which keeps their
    // construction out of the timings.
    std::vector<std::unique_ptr<QMouseEvent>> moves;
    for (int i = 0; i < count; ++i) {
        // Positions stay inside the 1000x800 view and off whole pixels: i = 1000 gives x 0.37 and
        // y 7000 % 800 + 0.61 = 600.61.
        const QPointF at(i % 1000 + 0.37, (i * 7) % 800 + 0.61);
        moves.push_back(std::make_unique<QMouseEvent>(QEvent::MouseMove, at, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier));
    }
    // X11 keycodes of a, s, Shift_L, F5, Up, KP_1; presses and releases.
    const quint32 keycodes[] = {38, 39, 50, 71, 111, 87};
    // This array, keycodes and texts are read with the same index, so their order and length must
    // match.
    const int qtKeys[] = {Qt::Key_A, Qt::Key_S, Qt::Key_Shift, Qt::Key_F5, Qt::Key_Up, Qt::Key_1};
    const char* texts[] = {"a", "s", "", "", "", "1"};
    std::vector<std::unique_ptr<QKeyEvent>> keys;
    for (int i = 0; i < count; ++i) {
        // Two neighbouring events share a key, the even one pressing and the odd one releasing it:
        // i = 2 and 3 both give index 1, and i = 12 starts again at 0.
        const int k = i / 2 % 6;
        keys.push_back(std::make_unique<QKeyEvent>(i % 2 ? QEvent::KeyRelease : QEvent::KeyPress, qtKeys[k],
                                                  Qt::ShiftModifier, keycodes[k], 0, 0,
                                                  QString::fromLatin1(texts[k])));
    }
    std::vector<std::unique_ptr<QWheelEvent>> wheels;
    for (int i = 0; i < count; ++i) {
        const QPointF at(500, 400);
        // Odd events carry only an angle delta, as a mouse notch does; even ones also carry a
        // pixel delta, running from -3 to -21 vertically.
        if (i % 2) wheels.push_back(std::make_unique<QWheelEvent>(at, at, QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false));
        else wheels.push_back(std::make_unique<QWheelEvent>(at, at, QPoint(1, -3 - i % 20), QPoint(8, -24), Qt::NoButton, Qt::NoModifier, Qt::ScrollUpdate, false));
    }

    std::printf("event -> encoded control message (UTF-8 bytes ready for the channel)\n");
    qint64 never = 0;
    // hover stores the send time in never, so it is zeroed before each call; otherwise the next
    // call, with the same clock value, would see no time elapsed.
    print("hover move (always due)", count, measure(count, [&](int i) { never = 0; hover(*moves[i], never, 1'000'000'000, view); }));
    print("key press/release (X11 codes)", count, measure(count, [&](int i) { key(*keys[i]); }));
    print("wheel (mouse notch / trackpad)", count, measure(count, [&](int i) { wheel(*wheels[i]); }));
    qint64 last = 1'000'000'000;
    // Each call comes 1000 us after last. While hover drops the move, last stays put and the gap
    // is the same for the next call, so no encoding enters these samples.
    print("hover move (dropped by spacing)", count, measure(count, [&](int i) { hover(*moves[i], last, last + 1000, view); }));

    std::printf("\ncontinuous motion, simulated clock, 10 s\n");
    for (int hz : {60, 120, 125, 240, 500, 1000, 8000}) {
        qint64 lastMoveAt = 0;
        int sent = 0;
        const qint64 start = 1'000'000'000;
        // Times are in microseconds and the step is rounded down: 60 Hz gives 16666, so 601 events
        // fit into the 10 s and the rate can read slightly above the input's.
        for (qint64 t = 0; t < 10'000'000; t += 1'000'000 / hz) {
            if (!moveIntervalElapsed(lastMoveAt, start + t)) continue;
            lastMoveAt = start + t;
            ++sent;
        }
        std::printf("  input %5d Hz -> %6.1f moves/s\n", hz, sent / 10.0);
    }

    std::printf("\ncontinuous motion, real clock, events as fast as they can be made, 2 s\n");
    {
        qint64 lastMoveAt = 0;
        long events = 0;
        const qint64 before = sink;
        int sent = 0;
        const qint64 start = platform::steadyMicros();
        for (qint64 now = start; now - start < 2'000'000; now = platform::steadyMicros(), ++events) {
            // hover returns nothing, so a grown byte total is the sign that this event became a
            // message.
            const qsizetype seen = sink;
            hover(*moves[events % count], lastMoveAt, now, view);
            if (sink != seen) ++sent;
        }
        std::printf("  %ld events -> %d moves = %.1f moves/s (%lld bytes)\n", events, sent, sent / 2.0,
                    static_cast<long long>(sink - before));
    }
    // The exit status is 1 if no bytes were ever encoded, otherwise 0.
    return sink == 0;
}
