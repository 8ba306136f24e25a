// The ring between the decoder and the mixer.
#include "engine/framering.h"

#include <QtTest>

#include <thread>

using tambrel::audio::FrameRing;

namespace {

// Writes frames first..first+count-1, frame n holding (n, -n), in spans of at
// most `step`; returns how many fitted.
size_t produce(FrameRing &ring, uint64_t first, size_t count, size_t step)
{
    size_t done = 0;
    while (done < count) {
        size_t frames = 0;
        // A span stops at the ring's end, so frames that wrap need a second request; hence the
        // loop.
        float *span = ring.writeSpan(std::min(step, count - done), &frames);
        // No room is left. Returning the short count instead of waiting lets the single-threaded
        // tests check how much fits.
        if (frames == 0)
            break;
        for (size_t i = 0; i < frames; ++i) {
            // A float holds whole numbers exactly up to 16777216, so the 2000000 frames of the
            // thread test all keep distinct values.
            span[2 * i] = static_cast<float>(first + done + i);
            span[2 * i + 1] = -static_cast<float>(first + done + i);
        }
        ring.commit(frames);
        done += frames;
    }
    return done;
}

} // namespace

class TestFrameRing : public QObject
{
    Q_OBJECT

private slots:
    void spansStopAtTheEndAndAtTheReader();
    void mixAddsScaledFramesAcrossTheEnd_data();
    void mixAddsScaledFramesAcrossTheEnd();
    void stepsBackOverItsHistoryOnly();
    void everyFrameInOrderAcrossThreads_data();
    void everyFrameInOrderAcrossThreads();
};

void TestFrameRing::spansStopAtTheEndAndAtTheReader()
{
    FrameRing ring(8, 0);
    size_t frames = 0;
    // Asking for a span without committing it stores nothing: the next call starts at the same
    // frame.
    ring.writeSpan(100, &frames);
    QCOMPARE(frames, size_t(8));
    QCOMPARE(produce(ring, 0, 6, 100), size_t(6));
    // Two free frames before the end, none after it until the reader moves.
    ring.writeSpan(100, &frames);
    QCOMPARE(frames, size_t(2));
    QCOMPARE(produce(ring, 6, 5, 100), size_t(2));
    ring.writeSpan(100, &frames);
    QCOMPARE(frames, size_t(0));

    std::vector<float> out(2 * 3, 0.0f);
    // Consuming three frames frees the start of the ring. The writer, at 8, wraps to it and gets
    // exactly those three.
    QCOMPARE(ring.mixInto(out.data(), 3, 1.0f), size_t(3));
    ring.writeSpan(100, &frames);
    QCOMPARE(frames, size_t(3));
    // Both counts run on past the ring's end instead of wrapping with the position.
    QCOMPARE(ring.written(), uint64_t(8));
    QCOMPARE(ring.consumed(), uint64_t(3));

    ring.reset();
    ring.writeSpan(100, &frames);
    QCOMPARE(frames, size_t(8));
    QCOMPARE(ring.mixInto(out.data(), 3, 1.0f), size_t(0));
}

void TestFrameRing::mixAddsScaledFramesAcrossTheEnd_data()
{
    QTest::addColumn<int>("skip");   // frames consumed before the mix
    QTest::addColumn<int>("wanted"); // frames asked of the mix
    QTest::addColumn<int>("taken");
    QTest::newRow("within") << 0 << 4 << 4;
    QTest::newRow("across the end") << 5 << 6 << 6;
    QTest::newRow("more than buffered") << 5 << 20 << 8;
}

void TestFrameRing::mixAddsScaledFramesAcrossTheEnd()
{
    QFETCH(int, skip);
    QFETCH(int, wanted);
    QFETCH(int, taken);
    FrameRing ring(8, 0);
    std::vector<float> scratch(2 * 8);
    QCOMPARE(produce(ring, 0, 8, 3), size_t(8));
    // Consuming `skip` frames makes room for as many new ones, so the ring is full again but
    // starts at frame `skip`. With 5, frames 5 to 7 stand at the end and 8 to 12 at the start.
    ring.mixInto(scratch.data(), skip, 1.0f);
    QCOMPARE(produce(ring, 8, 8, 3), size_t(skip));

    // Starting from 1 shows that the mix adds instead of overwriting, and that frames past the
    // taken ones stay untouched: asked for 20 with 8 buffered, the last 12 remain 1.
    std::vector<float> out(2 * wanted, 1.0f);
    QCOMPARE(ring.mixInto(out.data(), wanted, 0.5f), size_t(taken));
    for (int i = 0; i < wanted; ++i) {
        const float n = i < taken ? static_cast<float>(skip + i) : 0.0f;
        QCOMPARE(out[2 * i], 1.0f + 0.5f * n);
        QCOMPARE(out[2 * i + 1], 1.0f - 0.5f * n);
    }
}

void TestFrameRing::stepsBackOverItsHistoryOnly()
{
    FrameRing ring(8, 3);
    QCOMPARE(produce(ring, 0, 8, 8), size_t(8));
    std::vector<float> out(2 * 8, 0.0f);
    QCOMPARE(ring.mixInto(out.data(), 6, 1.0f), size_t(6));
    // Three of the six consumed frames stay for stepping back.
    size_t frames = 0;
    ring.writeSpan(100, &frames);
    // Of 8 places, 2 hold unread frames and 3 hold history, which leaves 3 to write.
    QCOMPARE(frames, size_t(3));
    QCOMPARE(produce(ring, 8, 8, 8), size_t(3));
    // Five are asked for but only frames 3 to 5 are kept, so reading resumes at 3 and the ring
    // holds 3 to 10.
    QCOMPARE(ring.rewind(5), size_t(3));
    QCOMPARE(ring.consumed(), uint64_t(3));
    std::fill(out.begin(), out.end(), 0.0f);
    QCOMPARE(ring.mixInto(out.data(), 8, 1.0f), size_t(8));
    for (int i = 0; i < 8; ++i)
        QCOMPARE(out[2 * i], static_cast<float>(3 + i));

    FrameRing fresh(8, 3);
    QCOMPARE(produce(fresh, 0, 4, 8), size_t(4));
    QCOMPARE(fresh.mixInto(out.data(), 1, 1.0f), size_t(1));
    // History cannot reach before the first frame: one was consumed, so one comes back, then none.
    QCOMPARE(fresh.rewind(3), size_t(1));
    QCOMPARE(fresh.rewind(3), size_t(0));
}

void TestFrameRing::everyFrameInOrderAcrossThreads_data()
{
    QTest::addColumn<int>("history");
    QTest::newRow("no history") << 0;
    // The mixer steps back now and then, as far as the history reaches.
    QTest::newRow("stepping back") << 300;
}

void TestFrameRing::everyFrameInOrderAcrossThreads()
{
    QFETCH(int, history);
    constexpr uint64_t total = 2'000'000;
    FrameRing ring(1000, history);
    std::thread producer([&ring] {
        uint64_t next = 0;
        size_t step = 1;
        while (next < total) {
            // A full ring yields fewer frames, perhaps none, so the producer spins and goes on
            // from the first frame that did not fit.
            next += produce(ring, next, std::min<uint64_t>(step, total - next), step);
            step = step % 997 + 1;
        }
    });
    uint64_t expected = 0;
    // Collected in a flag because a failing QVERIFY returns at once, and destroying a thread that
    // is not joined ends the program.
    bool inOrder = true;
    std::vector<float> out(2 * 512);
    size_t ask = 1;
    while (expected < total) {
        // mixInto adds to the buffer, so the last round's frames must be cleared first.
        std::fill(out.begin(), out.end(), 0.0f);
        const size_t got = ring.mixInto(out.data(), ask, 1.0f);
        for (size_t i = 0; i < got; ++i, ++expected)
            inOrder = inOrder && out[2 * i] == static_cast<float>(expected) &&
                      out[2 * i + 1] == -static_cast<float>(expected);
        // Only the frames really stepped back are subtracted, so they are read and checked a
        // second time. The request stays below `history`.
        if (history > 0 && ask % 7 == 0)
            expected -= ring.rewind(ask % history);
        ask = ask % 512 + 1;
    }
    producer.join();
    QVERIFY(inOrder);
    QCOMPARE(expected, total);
}

QTEST_GUILESS_MAIN(TestFrameRing)
#include "tst_framering.moc"
